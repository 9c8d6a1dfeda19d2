/*
 * Starts the real servers and raw sockets that the native tests talk to. TestCerts makes a
 * temporary directory and fills it by running the CA script. DevServer spawns the development
 * server with its stdout on a pipe, then reads the first line it prints to learn its ports.
 * ReplyServer runs ReplyRoutes on its own listening thread. TcpConn wraps one blocking socket
 * whose reads are bounded by poll deadlines. When a ReplyServer is destroyed, the routes are
 * stopped before the server, so handlers sleeping in slow routes return and the join does not wait
 * out their delays.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

// Passed to posix_spawn so that children inherit the current environment, including variables the
// tests set before spawning.
extern char** environ;

namespace nimbrel::twserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero so that a passed deadline makes poll return at once; a negative poll timeout
// would wait forever.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Runs argv, returns its exit status.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a full path; -1 means the spawn failed or
  // the child did not exit normally.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TestCerts::TestCerts() {
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
  char tmpl[] = "/tmp/nimbrel-tw-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  if (run({"/bin/bash", NIMBREL_MAKE_TEST_CA, dir}) != 0) throw std::runtime_error("make-test-ca.sh failed");
  ca = dir + "/ca.pem";
  cert = dir + "/server.pem";
  key = dir + "/server.key";
}

TestCerts::~TestCerts() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

DevServer::DevServer(const TestCerts& certs, const std::vector<std::string>& extraArgs) {
  // Port 0 lets the server pick free ports, which it reports on its LISTEN line.
  std::vector<std::string> args = {NIMBREL_DEVSERVER, "--cert", certs.cert, "--key", certs.key,
                                   "--listen", "127.0.0.1:0", "--relay", "127.0.0.1:0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2];
  // dup2 clears close-on-exec on the copy at fd 1, so the child keeps only its stdout and the
  // original pipe ends close on exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, read returns 0 once the child exits without writing,
  // instead of waiting until the deadline.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start nimbrel-devserver");
  }
  // The LISTEN line, within 10 seconds.
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Each poll gets only the time left, so the whole wait stays within 10 seconds; bytes after the
  // first line feed are kept too.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  auto https = line.find("https=");
  auto relay = line.find(" relay=");
  if (line.rfind("LISTEN ", 0) != 0 || https == std::string::npos || relay == std::string::npos) {
    throw std::runtime_error("nimbrel-devserver did not report its ports: " + line);
  }
  std::string httpsAddr = line.substr(https + 6, relay - https - 6);
  httpsPort = std::atoi(httpsAddr.substr(httpsAddr.rfind(':') + 1).c_str());
  relayAddress = line.substr(relay + 7);
  while (!relayAddress.empty() && (relayAddress.back() == '\n' || relayAddress.back() == '\r')) {
    relayAddress.pop_back();
  }
}

DevServer::~DevServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child so that no zombie outlives the test.
    waitpid(pid_, &status, 0);
  }
}

ReplyServer::ReplyServer(const TestCerts& certs, const std::string& host)
    : server_(certs.cert.c_str(), certs.key.c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("reply server: bad certificate");
  // Closes idle kept-alive connections after one second.
  server_.set_keep_alive_timeout(1);
  routes_.Install(server_);
  port = server_.bind_to_any_port(host);
  if (port <= 0) throw std::runtime_error("reply server: cannot bind " + host);
  // Binding first makes the port known before the thread starts; connections queue until
  // listen_after_bind accepts them.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

ReplyServer::~ReplyServer() {
  // Ends the waits of /slow-style routes first, so their handler threads finish and stop and join
  // return promptly.
  routes_.Stop();
  server_.stop();
  thread_.join();
}

std::string ReplyServer::URL(const std::string& path) const {
  // The host is localhost rather than the IP, so that the name matches the localhost server
  // certificate.
  return "https://localhost:" + std::to_string(port) + path;
}

TcpConn::TcpConn(const std::string& hostPort) {
  // The address is split at the last colon; only numeric IPv4 is handled, and on any connect
  // failure fd_ stays -1, which ok() reports.
  auto colon = hostPort.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.substr(colon + 1).c_str())));
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) close(fd_);
}

bool TcpConn::Send(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may write only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string TcpConn::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.empty() || out.back() != '\n') {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
    char c;
    // Reads one byte at a time, so nothing past the line feed leaves the socket and later ReadN
    // calls still see it.
    if (recv(fd_, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

std::string TcpConn::ReadN(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) break;
    // Asks only for the bytes still wanted, so the result never exceeds n.
    ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool TcpConn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[256];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
    // Any data that arrives is discarded; end of stream or a receive error counts as closed, and
    // only a time-out gives false.
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  }
}

// A half close: the peer sees end of stream while this side can still read its reply.
void TcpConn::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

}  // namespace nimbrel::twserver::testing
