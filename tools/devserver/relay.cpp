/*
 * Relay accepts TCP connections, reads one join line naming a role and a room, and pairs a client
 * with a host in the same room. After pairing, pipeBoth copies bytes between the two. Each
 * connection is served on its own detached thread, and active_ counts them against maxConnections.
 * The first side of a room is stored in waiting_ as a Waiter and blocks in poll. The second side
 * finds it under mu_, takes its socket, marks it paired and wakes it through a pipe, then sends
 * "OK\n" to both and starts piping. A waiter that wakes without being paired removes itself and
 * refuses with a reason.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text.h"

namespace nimbrel::devserver {

// A lone side of a room. The thread that pairs it takes `sock` under the
// relay's lock, sets `paired`, and then wakes the waiting thread through the
// pipe; from then on the waiting thread no longer touches `sock`.
struct Relay::Waiter {
  UniqueFd sock;
  // A pipe: one byte written to wakeWrite makes wakeRead readable, which ends the waiter's poll.
  UniqueFd wakeRead, wakeWrite;
  bool paired = false;  // guarded by Relay::mu_
};

namespace {

// Loops until all n bytes are sent, so n of 0 returns true at once. MSG_NOSIGNAL stops a closed
// peer from raising SIGPIPE. A zero-byte send counts as failure so the loop cannot spin.
bool sendAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Best effort: a failed send is ignored.
void refuse(int fd, const std::string& reason) {
  std::string line = "ERR " + reason + "\n";
  sendAll(fd, line.data(), line.size());
}

// Clamped at 0 once the deadline has passed, because a negative timeout would make poll wait
// forever.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

enum class LineResult { kOk, kTimeout, kTooLong, kClosed };

// Reads one line, line feed included, without consuming anything behind it.
LineResult readLine(int fd, std::size_t maxLine, std::chrono::milliseconds timeout,
                    std::string* line) {
  // Each read peeks first, then receives only up to and including the line feed, so bytes the
  // client sends right after its join line stay queued for pipeBoth. The deadline covers the whole
  // line, not each read.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[1024];
  while (line->size() < maxLine) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return LineResult::kClosed;
    if (r == 0) return LineResult::kTimeout;
    // Never peeks past maxLine. Example: with 10 bytes of room left, only 10 are peeked even when
    // 1024 would fit in buf. If maxLine bytes arrive without a line feed, the loop ends with
    // kTooLong.
    std::size_t want = std::min(sizeof(buf), maxLine - line->size());
    ssize_t n = ::recv(fd, buf, want, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LineResult::kClosed;
    auto* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    // When a line feed is present, take stops right after it; otherwise the whole peeked chunk is
    // consumed and the loop continues.
    std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - buf) + 1 : static_cast<std::size_t>(n);
    ssize_t got = ::recv(fd, buf, take, 0);
    if (got <= 0) return LineResult::kClosed;
    line->append(buf, static_cast<std::size_t>(got));
    if (nl != nullptr) return LineResult::kOk;
  }
  return LineResult::kTooLong;
}

// Copies bytes both ways until both sides have finished sending; an end of
// stream on one side is passed on as a half close of the other.
void pipeBoth(UniqueFd a, UniqueFd b) {
  int fds[2] = {a.get(), b.get()};
  bool reading[2] = {true, true};
  std::vector<char> buf(64 * 1024);
  while (reading[0] || reading[1]) {
    pollfd p[2];
    // poll ignores a negative fd, so a side that has ended stops being watched.
    for (int i = 0; i < 2; ++i) p[i] = pollfd{reading[i] ? fds[i] : -1, POLLIN, 0};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count too, so a hangup leads to a recv that returns 0 or an error
      // instead of being skipped forever.
      if (!reading[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i], buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return;  // reset: both sides are closed on the way out
      if (n == 0) {
        // The side that ended stops being read, and the other socket's write half is shut so its
        // peer sees end of stream. The loop runs until both sides have ended.
        reading[i] = false;
        ::shutdown(fds[1 - i], SHUT_WR);
        continue;
      }
      // A blocking send: while one side does not read, this thread waits, and neither direction
      // moves on.
      if (!sendAll(fds[1 - i], buf.data(), static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace

// Splits at the last colon and strips brackets only when both are present. Example: "[::1]:8443"
// gives "::1" and 8443, and ":8443" gives an empty host. The port must be digits only, from 0 to
// 65535.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error::New("missing port in address " + text::Quote(address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    return Error::New("invalid port in address " + text::Quote(address));
  }
  return std::make_pair(host, static_cast<int>(p));
}

// AI_PASSIVE with an empty host binds every local address, and only the first getaddrinfo result
// is used. getsockname then reads back the bound address, so port 0 reports the port actually
// chosen.
Result<std::unique_ptr<Relay>> Relay::Listen(const RelayOptions& options) {
  auto hp = SplitHostPort(options.listen);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(hp->second);
  if (int rc = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), port.c_str(), &hints, &res)) {
    return Error::New("relay listen address " + text::Quote(options.listen) + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  UniqueFd fd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
  if (!fd) return Error::New(std::string("relay socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
    return Error::New("relay listen on " + options.listen + ": " + std::strerror(errno));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  char ip[INET6_ADDRSTRLEN] = {0};
  int boundPort = 0;
  std::string address;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof(ip));
    boundPort = ntohs(a->sin6_port);
    // IPv6 addresses are bracketed, so the result splits back correctly with SplitHostPort.
    address = "[" + std::string(ip) + "]:" + std::to_string(boundPort);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
    boundPort = ntohs(a->sin_port);
    address = std::string(ip) + ":" + std::to_string(boundPort);
  }
  std::unique_ptr<Relay> relay(new Relay(options));
  relay->listener_ = std::move(fd);
  relay->address_ = address;
  return relay;
}

// Blocks accepting connections and returns only on an accept error other than those listed. When
// file descriptors run out, it sleeps 100 ms rather than retrying in a tight loop.
void Relay::Run() {
  for (;;) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;
    }
    UniqueFd conn(c);
    // fetch_add returns the count before this connection. Example: with maxConnections 2 and two
    // already active, it returns 2, which is not below the limit, so the count is undone and the
    // third connection is refused on the accepting thread.
    if (active_.fetch_add(1) >= options_.maxConnections) {
      active_.fetch_sub(1);
      refuse(conn.get(), "relay busy");
      continue;
    }
    // The thread owns the socket, and the count drops only after serve returns, which includes the
    // whole time spent piping.
    std::thread([this, fd = std::move(conn)]() mutable {
      serve(std::move(fd));
      active_.fetch_sub(1);
    }).detach();
  }
}

void Relay::serve(UniqueFd conn) {
  std::string line;
  switch (readLine(conn.get(), options_.maxLine, options_.lineTimeout, &line)) {
    case LineResult::kOk: break;
    case LineResult::kTimeout: refuse(conn.get(), "timed out waiting for the join line"); return;
    case LineResult::kTooLong: refuse(conn.get(), "join line too long"); return;
    case LineResult::kClosed: return;
  }
  // readLine returned kOk, so the line ends in a line feed; a carriage return before it is
  // optional.
  line.pop_back();  // the line feed
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> fields;
  // Splits on single spaces, so two spaces in a row give an empty field: "A  b" yields "A", "",
  // "b". The loop always pushes at least one field, so fields[0] exists.
  for (std::size_t start = 0;;) {
    auto sp = line.find(' ', start);
    fields.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (fields[0] != "NIMBRL_RELAY_JOIN") return refuse(conn.get(), "unknown command");
  // A fourth field is accepted and otherwise ignored.
  if (fields.size() != 3 && fields.size() != 4) return refuse(conn.get(), "malformed join line");
  const std::string& role = fields[1];
  const std::string& room = fields[2];
  if (role != "client" && role != "host") return refuse(conn.get(), "unknown role");
  if (room.empty()) return refuse(conn.get(), "empty room");
  // The check runs after the line ending is stripped, so a tab anywhere in the line is refused.
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) return refuse(conn.get(), "control characters in join line");
  }
  const std::string other = role == "client" ? "host" : "client";

  std::unique_lock<std::mutex> lock(mu_);
  // A waiting peer of the opposite role in the same room is paired at once.
  if (auto it = waiting_.find({room, other}); it != waiting_.end()) {
    std::shared_ptr<Waiter> peer = it->second;
    waiting_.erase(it);
    // paired is set and the socket moved out before unlocking. The waiter, once it wakes and
    // relocks, sees paired and leaves the socket alone.
    peer->paired = true;
    UniqueFd peerSock = std::move(peer->sock);
    lock.unlock();
    char one = 1;
    // The write happens outside the lock. The shared_ptr held in peer keeps the pipe open even if
    // the waiting thread has already returned.
    [[maybe_unused]] auto w = ::write(peer->wakeWrite.get(), &one, 1);
    static const char kOk[] = "OK\n";
    if (!sendAll(conn.get(), kOk, 3) || !sendAll(peerSock.get(), kOk, 3)) return;
    pipeBoth(std::move(conn), std::move(peerSock));
    return;
  }
  // Only one waiter is allowed per room and role; a second client in a room that already has a
  // waiting client is refused.
  if (waiting_.count({room, role}) != 0) {
    lock.unlock();
    return refuse(conn.get(), "room already has a waiting " + role);
  }
  auto self = std::make_shared<Waiter>();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    lock.unlock();
    return refuse(conn.get(), "relay out of resources");
  }
  self->wakeRead = UniqueFd(p[0]);
  self->wakeWrite = UniqueFd(p[1]);
  // The raw descriptor is kept for poll, because the UniqueFd moves into the Waiter.
  const int sock = conn.get();
  self->sock = std::move(conn);
  waiting_[{room, role}] = self;
  lock.unlock();

  // Wait for the peer, the time limit, or this side going away.
  pollfd fds[2] = {{self->wakeRead.get(), POLLIN, 0}, {sock, POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + options_.waitTimeout;
  int r;
  do {
    r = ::poll(fds, 2, remainingMs(deadline));
  } while (r < 0 && errno == EINTR);

  // The waiter relocks before checking paired, because a pairing thread may take the socket
  // between poll returning and this point, even after a timeout.
  lock.lock();
  if (self->paired) return;  // the pairing thread owns the socket now
  waiting_.erase({room, role});
  UniqueFd mine = std::move(self->sock);
  lock.unlock();
  // A timeout and early data each get a reason. On any other wakeup, such as an error or hangup,
  // the waiter leaves without sending anything.
  if (r == 0) refuse(mine.get(), "no peer joined the room in time");
  else if ((fds[1].revents & POLLIN) != 0) refuse(mine.get(), "data sent before the peer joined");
}

}  // namespace nimbrel::devserver
