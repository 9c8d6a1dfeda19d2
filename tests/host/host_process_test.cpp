// nimbrel-host as a program, and the Host's connectivity services against
// the real development server: relay room and registration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "host_test_support.h"
#include "options.h"
#include "test_support.h"
#include "transport/conn.h"
#include "transport/socket.h"
#include "transport/tls.h"
#include "twserver/twserver.h"

// The process environment, copied into the child's environment below except for any password
// entry.
extern char** environ;

namespace nimbrel::host::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// nimbrel-host started with a password in its environment; stopped by PID.
class HostProcess {
 public:
  // argv is NIMBREL_HOST_BIN followed by `extra`. The char pointers in argv and envp point into
  // `args` and `envs`, which stay alive until after posix_spawn returns. The child's standard
  // output is a pipe whose read end is kept in out_ for FirstLine.
  HostProcess(const std::vector<std::string>& extra, const std::string& password) {
    std::vector<std::string> args = {NIMBREL_HOST_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    // An inherited NIMBREL_HOST_PASSWORD entry is dropped, so the child sees exactly one such
    // variable: the one appended next.
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("NIMBREL_HOST_PASSWORD=")) envs.emplace_back(*e);
    }
    envs.push_back("NIMBREL_HOST_PASSWORD=" + password);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child. If the pipe fails, pid_ and out_ stay -1:
    // Stop returns -1 and the destructor closes nothing.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The dup2 copy becomes the child's fd 1 and, unlike the originals, is not close-on-exec, so
    // only that copy survives exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    // After a failed spawn the pid value is not used, so pid_ is reset and Stop treats the process
    // as never started.
    if (rc != 0) pid_ = -1;
  }
  // Stop is called first. When the test already stopped the process, pid_ is -1 and this call does
  // nothing.
  ~HostProcess() {
    Stop();
    if (out_ >= 0) ::close(out_);
  }

  // The first line on standard output, within 10 seconds.
  std::string FirstLine() {
    std::string line;
    auto deadline = Clock::now() + 10s;
    // Reads pile up until a newline arrives or the deadline passes. Each poll waits only for the
    // time left, clamped at zero, because a negative poll timeout means wait forever.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      // A read of 0 means the child closed its output, for example by exiting. Whatever text came
      // before is still returned.
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    // Without a newline, find gives npos and substr returns the whole partial text, which is empty
    // if nothing arrived.
    return line.substr(0, line.find('\n'));
  }

  // SIGTERM, then the exit status within 10 seconds (SIGKILL after that).
  int Stop() {
    // Returns the raw waitpid status for WIFEXITED/WEXITSTATUS, or -1 if there is no running
    // child. Exit is polled every 10 ms; after 10 s it sends SIGKILL and waits without a limit.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = -1;
    auto deadline = Clock::now() + 10s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Clearing pid_ keeps a second Stop, such as the one in the destructor, from signalling a PID
    // the system may have reused.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Dials the address, completes a client TLS handshake and returns the SHA-256 of the peer
// certificate. A dial or handshake failure returns a value-initialized Digest.
crypto::Digest certificateOf(const std::string& address) {
  auto tcp = transport::DialTcp(Context(), address, 5s);
  if (!tcp) return {};
  auto tls = transport::WrapClientTLS(*tcp);
  if (!tls) return {};
  auto d = (*tls)->PeerCertificateSha256();
  (void)(*tls)->Close();
  return d;
}

// Catches a program that does not start from its documented options, pushes
// that fail through the real binary, a certificate that changes across
// restarts, or a Host that does not stop on SIGTERM.
TEST(HostProgram, ServesPushesAndKeepsItsCertificate) {
  TempDir src, dst, state;
  WriteFile(src.path / "docs/readme.txt", "read me");
  WriteFile(dst.path / "stale.txt", "stale");
  std::vector<std::string> args = {"--target", dst.path.string(), "--listen", "127.0.0.1:0",
                                   "--state-dir", (state.path / "s").string(), "--name", "proc-host"};
  crypto::Digest firstCert;
  {
    HostProcess host(args, kPassword);
    std::string line = host.FirstLine();
    ASSERT_TRUE(line.starts_with("LISTEN 127.0.0.1:")) << line;
    std::string address = line.substr(7);
    auto conn = DialHostTLS(address);
    ASSERT_TRUE(conn) << conn.error().Message();
    PushParams p;
    p.source = src.path.string();
    p.password = kPassword;
    auto r = RunPush(**conn, p);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->auth.HostName, "proc-host");
    EXPECT_TRUE(r->summary.Success);
    EXPECT_EQ(Snapshot(dst.path), Snapshot(src.path));
    // The certificate is read while the first process is still running, before it is stopped.
    firstCert = certificateOf(address);
    int status = host.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The first process has exited by now, because its scope ended after Stop. The second starts
  // with identical arguments.
  HostProcess again(args, kPassword);
  std::string line = again.FirstLine();
  ASSERT_TRUE(line.starts_with("LISTEN ")) << line;
  EXPECT_EQ(certificateOf(line.substr(7)), firstCert);
  // certificateOf returns Digest{} on failure, so two failed reads would compare equal. This check
  // rules that case out.
  EXPECT_NE(firstCert, crypto::Digest{});
}

// Catches a password accepted on the command line, or options that are
// refused without a word.
TEST(HostProgram, OptionErrors) {
  // The fake environment answers only HOME. The default state dir expected below is therefore
  // "/home/u" + "/.local/state/nimbrel-host".
  auto env = [](const char* n) -> const char* { return std::string_view(n) == "HOME" ? "/home/u" : nullptr; };
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--target", "/x", "--password", "secret"}, "--password is not accepted"},
      {{"--listen", "127.0.0.1:0"}, "--target is required"},
      {{"--target", "/x", "--relay", "127.0.0.1:1"}, "--sync-key is required"},
      {{"--target", "/x", "--sync-key", "a b"}, "the sync key must be printable"},
      {{"--target", "/x", "--idle-timeout", "0"}, "invalid value \"0\" for --idle-timeout"},
      {{"--target", "/x", "--fault", "hello:boom"}, "unknown fault"},
      {{"--target", "/x", "--name", "a:b"}, "the name must be"},
  };
  // Each case must be refused, and the expected text only has to appear somewhere in the message,
  // not match it exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = ParseHostOptions(c.args, env);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
  auto ok = ParseHostOptions({"--target", "/x"}, env);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->server.state_dir, "/home/u/.local/state/nimbrel-host");
}

// Catches a password file read with its line break, or an empty password
// accepted.
TEST(HostProgram, PasswordSources) {
  TempDir dir;
  // "s3cret\n" must load as "s3cret". A file holding only a line break leaves an empty password,
  // which must be refused.
  WriteFile(dir.path / "pw", "s3cret\n");
  WriteFile(dir.path / "empty", "\n");
  HostOptions o;
  auto noEnv = [](const char*) -> const char* { return nullptr; };
  o.password_file = (dir.path / "pw").string();
  auto p = LoadPassword(o, noEnv);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "s3cret");
  o.password_file = (dir.path / "empty").string();
  EXPECT_FALSE(LoadPassword(o, noEnv));
  // With no file and an environment that has no password variable, loading fails.
  o.password_file.clear();
  EXPECT_FALSE(LoadPassword(o, noEnv));
  auto env = [](const char* n) -> const char* {
    return std::string_view(n) == "NIMBREL_HOST_PASSWORD" ? " with blanks " : nullptr;
  };
  // The environment value comes back as is, with its blanks kept, while the line break of the file
  // above was removed.
  auto e = LoadPassword(o, env);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, " with blanks ");
}

// Catches a Host missing from the coordination server, a relay join the
// relay does not pair, or a Host that does not join again after a push.
TEST(HostServices, RegistersAndServesThroughTheRelay) {
  twserver::testing::TestCerts certs;
  twserver::testing::DevServer dev(certs);
  ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
  TempDir src, dst, state;
  WriteFile(src.path / "a.txt", "through the relay");

  ServerConfig c;
  c.target = dst.path.string();
  c.listen = "127.0.0.1:0";
  c.state_dir = (state.path / "s").string();
  c.session.password = kPassword;
  c.session.sync_key = kSyncKey;
  c.relay = dev.relayAddress;
  c.server_url = dev.URL();
  // The lookup below must report exactly this advertised address.
  c.advertise_lan = "192.0.2.10";
  // A 1 s interval means the Host re-registers several times within the 10 s wait below.
  c.register_interval = 1s;
  auto server = HostServer::Start(c, nullptr);
  ASSERT_TRUE(server) << server.error().Message();

  // The loop retries every 50 ms for up to 10 s until the Host shows as online. The last answer,
  // online or not, is kept for the assertions.
  Result<twserver::HostLookupResponse> look = Error::New("not asked");
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    look = twserver::LookupHost(dev.URL(), kSyncKey);
    if (look && look->IsOnline) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(look) << look.error().Message();
  EXPECT_TRUE(look->IsOnline);
  EXPECT_EQ(look->HostLanIP, "192.0.2.10");
  EXPECT_EQ(look->HostPort, (*server)->ListenPort());
  EXPECT_EQ(look->RelayAddress, dev.relayAddress);

  // Two rounds show that the Host joins the relay again after serving a push. Each round adds a
  // new file, so each push has something to upload.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    WriteFile(src.path / ("round" + std::to_string(round) + ".txt"), "r");
    // The relay connection is made as "client" with the shared sync key. TLS is then layered on
    // top of it, so the handshake runs end to end through the relay.
    auto relay = transport::dialRelay(Context(), dev.relayAddress, "client", kSyncKey, 10s, "");
    ASSERT_TRUE(relay) << relay.error().Message();
    auto tls = transport::WrapClientTLS(*relay);
    ASSERT_TRUE(tls) << tls.error().Message();
    PushParams p;
    p.source = src.path.string();
    p.password = kPassword;
    auto r = RunPush(**tls, p);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->summary.Success);
    EXPECT_EQ(Snapshot(dst.path), Snapshot(src.path));
    (void)(*tls)->Close();
  }
  (*server)->Stop();
  // Stopping unregisters.
  auto gone = twserver::LookupHost(dev.URL(), kSyncKey);
  // Passes if the lookup fails or reports the Host offline.
  EXPECT_FALSE(gone && gone->IsOnline);
}

}  // namespace
}  // namespace nimbrel::host::testing
