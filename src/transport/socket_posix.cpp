// TCP sockets on POSIX systems.
//
// Every socket is non-blocking; blocking calls wait in poll() in slices of at
// most kSlice so that a deadline moved or a Close made by another thread is
// seen promptly even if the kernel does not wake the poll. Close shuts the
// connection down (which does wake it on Linux); the descriptor itself is
// closed by the destructor only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/posix/fd.h"
#include "transport/socket.h"

namespace nimbrel::transport {

namespace {

using Clock = std::chrono::steady_clock;
// Longest single poll; Wait, ConnectOne and Accept re-check closed, deadlines and cancellation at
// least this often.
constexpr auto kSlice = std::chrono::milliseconds(200);

using posix::UniqueFd;

// strerror with a lower-case first letter, as in "connection refused".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter only when the second is not a capital, so "Connection refused" becomes
  // "connection refused" while text starting with two capitals keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    // An unreadable address becomes an empty string, so stream addresses and error prefixes can
    // show an empty side.
    return "";
  }
  return JoinHostPort(host, serv);
}

std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::int64_t ToNs(Deadline d) {
  // kNoDeadline maps to 0, the "none" value of the Impl deadline fields; any other deadline is
  // stored as the tick count since the clock's epoch, which Wait and CheckDeadline turn back into
  // a time_point.
  return d == kNoDeadline ? 0 : d.time_since_epoch().count();
}

// Milliseconds to hand to poll for a wait ending at `until`, at most kSlice.
int SliceMs(std::optional<Clock::time_point> until) {
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
  if (until) {
    auto left = *until - Clock::now();
    // Rounds up so a wait with a fraction of a millisecond left does not become a 0 ms poll that
    // spins. Example: 50.2 ms left gives 51, then min(200, 51) = 51; a passed deadline clamps to
    // 0, and no deadline gives the full 200.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    slice = std::min(slice, std::max(ms, std::chrono::milliseconds(0)));
  }
  return static_cast<int>(slice.count());
}

// A counter that a cancel callback or Close bumps to wake a poll.
class Waker {
 public:
  // Non-blocking so Drain on a zero counter returns at once instead of hanging; valid() is false
  // when eventfd failed, and callers check it before polling.
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  void Wake() const {
    // Adds 1 to the counter, which makes the descriptor readable for any poll watching it; the
    // write's result is ignored.
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd_.get(), &one, sizeof one);
  }
  void Drain() const {
    // One read returns and zeroes the whole counter, so a single Drain clears any number of
    // earlier Wakes.
    std::uint64_t v;
    [[maybe_unused]] auto r = ::read(fd_.get(), &v, sizeof v);
  }

 private:
  UniqueFd fd_;
};

}  // namespace

struct TcpStream::Impl {
  UniqueFd fd;
  // Set only by Close; Read, Write and Wait consult it to report ErrClosed instead of the errors
  // that shutdown causes.
  std::atomic<bool> closed{false};
  // Atomic so SetReadDeadline on another thread can move the deadline while Read is waiting; Wait
  // reloads it every slice.
  std::atomic<std::int64_t> read_deadline{0};   // steady_clock ns, 0 = none
  std::atomic<std::int64_t> write_deadline{0};  // steady_clock ns, 0 = none
  std::string local;
  std::string remote;

  std::string Pair() const { return local + "->" + remote; }

  // Waits until the socket is ready for `events`, the deadline passes or the
  // stream is closed.
  Status Wait(short events, const std::atomic<std::int64_t>& deadline) {
    // Each pass re-checks closed and reloads the deadline before polling, so Close or a new
    // deadline takes effect within one slice even if poll is never woken.
    for (;;) {
      if (closed.load()) return ErrClosed;
      std::optional<Clock::time_point> until;
      if (auto ns = deadline.load(); ns != 0) {
        until = Clock::time_point(Clock::duration(ns));
        if (Clock::now() >= *until) return ErrTimeout;
      }
      pollfd p{fd.get(), events, 0};
      int r = ::poll(&p, 1, SliceMs(until));
      // EINTR and an expired slice (r == 0) both just loop back to the checks.
      if (r < 0 && errno != EINTR) return Error::New(ErrnoText(errno));
      // Any revents counts as ready, including POLLERR or POLLHUP; the caller's next recv or send
      // then reports the actual error.
      if (r > 0) return Ok;
    }
  }

  // Used once before the first system call, so an expired deadline or a closed stream fails even
  // when data is already waiting.
  Status CheckDeadline(const std::atomic<std::int64_t>& deadline) {
    if (closed.load()) return ErrClosed;
    if (auto ns = deadline.load(); ns != 0 &&
        Clock::now() >= Clock::time_point(Clock::duration(ns))) {
      return ErrTimeout;
    }
    return Ok;
  }
};

TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpStream::~TcpStream() = default;

Result<std::size_t> TcpStream::Read(void* buf, std::size_t n) {
  auto fail = [&](const Error& cause) -> Error {
    return Error::Wrap("read tcp " + impl_->Pair() + ": ", cause);
  };
  if (auto s = impl_->CheckDeadline(impl_->read_deadline); !s) return fail(s.error());
  // A zero-length read returns 0 without touching the socket, but only after the deadline and
  // closed checks.
  if (n == 0) return std::size_t{0};
  for (;;) {
    ssize_t r = ::recv(impl_->fd.get(), buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<std::size_t>(r);
    // recv returns 0 on the peer's orderly shutdown and also after our own Close; the latter is
    // told apart by the flag. ErrEOF is returned bare, without the read prefix.
    if (r == 0) {
      if (impl_->closed.load()) return fail(ErrClosed);
      return ErrEOF;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // errno is saved before anything else can overwrite it.
      int err = errno;
      // Once Close has run, any failure is reported as ErrClosed rather than the shutdown's errno.
      if (impl_->closed.load()) return fail(ErrClosed);
      return fail(Error::New(ErrnoText(err)));
    }
    // Only EAGAIN/EWOULDBLOCK get here: wait for readability, then retry recv.
    if (auto s = impl_->Wait(POLLIN, impl_->read_deadline); !s) return fail(s.error());
  }
}

Status TcpStream::Write(const void* buf, std::size_t n) {
  auto fail = [&](const Error& cause) -> Error {
    return Error::Wrap("write tcp " + impl_->Pair() + ": ", cause);
  };
  const auto* p = static_cast<const char*>(buf);
  if (auto s = impl_->CheckDeadline(impl_->write_deadline); !s) return fail(s.error());
  while (n > 0) {
    // MSG_NOSIGNAL turns writing to a peer-closed connection into an EPIPE error instead of a
    // SIGPIPE.
    ssize_t r = ::send(impl_->fd.get(), p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Partial sends advance p and loop, so Ok means all n bytes reached the kernel; on a later
    // failure the count already sent is not reported.
    if (r >= 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      if (impl_->closed.load()) return fail(ErrClosed);
      return fail(Error::New(ErrnoText(err)));
    }
    // The send buffer is full; wait for POLLOUT or the write deadline, then retry.
    if (auto s = impl_->Wait(POLLOUT, impl_->write_deadline); !s) return fail(s.error());
  }
  return Ok;
}

Status TcpStream::Close() {
  // exchange makes Close idempotent: only the first call shuts the socket down. The descriptor
  // stays open, so threads still in recv or poll keep a valid descriptor number.
  if (!impl_->closed.exchange(true)) ::shutdown(impl_->fd.get(), SHUT_RDWR);
  return Ok;
}

std::string TcpStream::LocalAddress() const { return impl_->local; }
std::string TcpStream::RemoteAddress() const { return impl_->remote; }

Status TcpStream::SetReadDeadline(Deadline d) {
  // A Read already blocked in Wait picks the new value up within one slice.
  impl_->read_deadline.store(ToNs(d));
  return Ok;
}

Status TcpStream::SetWriteDeadline(Deadline d) {
  impl_->write_deadline.store(ToNs(d));
  return Ok;
}

namespace {

std::unique_ptr<Stream> MakeStream(UniqueFd fd) {
  // Disables Nagle's algorithm so small writes go out at once; a failure of setsockopt is ignored.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto impl = std::make_unique<TcpStream::Impl>();
  // Both addresses are read while fd still holds the descriptor; after the move below, fd is
  // empty.
  impl->local = LocalText(fd.get());
  impl->remote = PeerText(fd.get());
  impl->fd = std::move(fd);
  return std::make_unique<TcpStream>(std::move(impl));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Copy of one resolved address that outlives the addrinfo list freed by AddrInfoPtr.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

std::vector<Endpoint> Endpoints(const addrinfo* list) {
  std::vector<Endpoint> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Only IPv4 and IPv6 entries are kept, in resolver order, so a successful lookup can still
    // yield an empty vector.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = static_cast<socklen_t>(ai->ai_addrlen);
    e.family = ai->ai_family;
    out.push_back(e);
  }
  return out;
}

bool AllDigits(std::string_view s) {
  // An empty string is not all digits, so an empty port is left to the resolver.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Resolves a host name off the calling thread, so that the dial's time limit
// and cancellation also bound a slow resolver. The resolver thread finishes
// on its own and drops the answer if nobody waits for it any more.
Result<std::vector<Endpoint>> Resolve(const Context& ctx, const std::string& host,
                                      const std::string& port,
                                      std::optional<Clock::time_point> until) {
  // With an empty host the error text names the port instead.
  const std::string lookup = "lookup " + (host.empty() ? port : host) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // First pass accepts IP literals only, so literals never start a thread. AI_NUMERICSERV is set
  // only for an all-digit port, so service names like "http" are still looked up.
  hints.ai_flags = AI_NUMERICHOST | (AllDigits(port) ? AI_NUMERICSERV : 0);
  addrinfo* raw = nullptr;
  // A null host is passed for an empty one; without AI_PASSIVE getaddrinfo then yields loopback
  // addresses.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &raw);
  if (rc == 0) {
    AddrInfoPtr list(raw);
    return Endpoints(list.get());
  }
  // Only EAI_NONAME for a non-empty host means "not a literal" and goes on to a real lookup; every
  // other failure is final, with EAI_SERVICE spelled "unknown port".
  if (host.empty() || rc != EAI_NONAME) {
    return Error::New(lookup + (rc == EAI_SERVICE ? "unknown port" : ::gai_strerror(rc)));
  }

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;        // guarded by mu
    int rc = 0;               // guarded by mu
    AddrInfoPtr list;         // guarded by mu
  };
  // Shared is owned jointly by the caller and the resolver thread, so the thread can still store
  // its answer after Resolve has returned on timeout or cancellation.
  auto shared = std::make_shared<Shared>();
  // Second pass drops AI_NUMERICHOST so host names are resolved.
  hints.ai_flags = AllDigits(port) ? AI_NUMERICSERV : 0;
  // host, port and hints are captured by value because the caller's strings and this frame may be
  // gone before the detached thread runs.
  std::thread([shared, host, port, hints] {
    addrinfo* res = nullptr;
    int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::lock_guard lock(shared->mu);
    shared->rc = r;
    shared->list.reset(res);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();

  // Notifying under mu means a cancellation cannot slip between the waiter's check of ready and
  // its sleep; the callback holds its own reference to shared.
  ScopedCancelCallback wake(ctx, [shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  auto ready = [&] { return shared->done || ctx.Done(); };
  if (until) {
    // wait_until returns when ready holds or when until passes, so done can still be false
    // afterwards.
    shared->cv.wait_until(lock, *until, ready);
  } else {
    shared->cv.wait(lock, ready);
  }
  // Not done means time or cancellation ended the wait; ctx is checked first, so a cancellation is
  // reported even if the time limit also passed.
  if (!shared->done) {
    if (ctx.Done()) return Error::Wrap(lookup, Context::Err());
    return Error::Wrap(lookup, ErrTimeout);
  }
  if (shared->rc != 0) {
    // EAI_NONAME and EAI_NODATA both read as "no such host".
    std::string why = shared->rc == EAI_NONAME || shared->rc == EAI_NODATA
                          ? "no such host"
                          : shared->rc == EAI_SERVICE ? "unknown port" : ::gai_strerror(shared->rc);
    return Error::New(lookup + why);
  }
  auto endpoints = Endpoints(shared->list.get());
  // A lookup that succeeds with only non-IP entries is reported as no such host as well.
  if (endpoints.empty()) return Error::New(lookup + "no such host");
  return endpoints;
}

// One connect attempt; ends at `until`, or at once when `ctx` is cancelled.
Result<UniqueFd> ConnectOne(const Context& ctx, const Endpoint& ep,
                      std::optional<Clock::time_point> until) {
  // Created non-blocking so connect returns at once and the wait happens in the poll loop below.
  UniqueFd fd(::socket(ep.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Error::New("socket: " + ErrnoText(errno));
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len);
  // Connect can complete immediately, for example on loopback, skipping the wait entirely.
  if (rc == 0) return fd;
  // EINTR is treated like EINPROGRESS: the connect goes on in the background and its outcome is
  // read from SO_ERROR.
  if (errno != EINPROGRESS && errno != EINTR) {
    return Error::New("connect: " + ErrnoText(errno));
  }
  Waker waker;
  if (!waker.valid()) return Error::New("eventfd: " + ErrnoText(errno));
  // Declared after waker so it is destroyed before the waker its callback refers to.
  ScopedCancelCallback on_cancel(ctx, [&waker] { waker.Wake(); });
  for (;;) {
    // After a cancellation bumps the eventfd, poll returns and this check ends the attempt, so the
    // waker never needs draining.
    if (ctx.Done()) return Error(Context::Err());
    if (until && Clock::now() >= *until) return Error(ErrTimeout);
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, SliceMs(until));
    if (r < 0 && errno != EINTR) return Error::New("poll: " + ErrnoText(errno));
    // Slice expiry, EINTR or only the waker being ready all loop back to the checks.
    if (r <= 0 || p[0].revents == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the connect's outcome; if getsockopt itself fails, its errno is reported
    // instead.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error::New("connect: " + ErrnoText(err));
    return fd;
  }
}

}  // namespace

Result<std::unique_ptr<Stream>> DialTcp(const Context& ctx, std::string_view address,
                                        std::chrono::nanoseconds timeout) {
  std::optional<Clock::time_point> until;
  // A timeout of zero or less means no overall limit; until stays empty and each attempt has no
  // limit either.
  if (timeout > std::chrono::nanoseconds::zero()) until = Clock::now() + timeout;

  auto hp = SplitHostPort(address);
  if (!hp) return Error::Wrap("dial tcp: ", hp.error());
  // Only all-digit ports are range-checked here; more than five digits is refused before std::stoi
  // so a value like "99999999999" cannot overflow int, and "65536" fails the range test. Named
  // ports go to the resolver.
  if (AllDigits(hp->port) && (hp->port.size() > 5 || std::stoi(hp->port) > 65535)) {
    return Error::New("dial tcp: address " + hp->port + ": invalid port");
  }
  // A context already cancelled fails before any lookup.
  if (ctx.Done()) return Error::Wrap("dial tcp " + std::string(address) + ": ", Context::Err());

  auto endpoints = Resolve(ctx, hp->host, hp->port, until);
  if (!endpoints) return Error::Wrap("dial tcp: ", endpoints.error());

  // Resolve's numeric first pass can return an empty list without error; this turns it into no
  // such host and guarantees the loop runs at least once, so last is set before *last.
  if (endpoints->empty()) return Error::New("dial tcp: lookup " + hp->host + ": no such host");
  std::optional<Error> last;
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const Endpoint& ep = (*endpoints)[i];
    // Later addresses keep a share of the time: each attempt gets an equal
    // part of what is left, but not less than two seconds.
    std::optional<Clock::time_point> attempt_until = until;
    // Example: 10 s left with 3 addresses gives the first 10/3 ≈ 3.3 s; 3 s left with 3 addresses
    // gives 1 s, raised to 2 s; 1.5 s left gives min(1.5 s, 2 s). The last address always gets the
    // overall until.
    if (until && i + 1 < endpoints->size()) {
      auto left = *until - Clock::now();
      auto share = left / static_cast<long>(endpoints->size() - i);
      if (share < std::chrono::seconds(2)) share = std::min<Clock::duration>(left, std::chrono::seconds(2));
      attempt_until = Clock::now() + share;
    }
    // Text for the error prefix; empty if the address cannot be formatted.
    std::string shown = SockaddrText(reinterpret_cast<const sockaddr*>(&ep.addr), ep.len);
    auto fd = ConnectOne(ctx, ep, attempt_until);
    if (fd) return MakeStream(std::move(*fd));
    last = Error::Wrap("dial tcp " + shown + ": ", fd.error());
    // Cancellation ends the dial at once, and so does passing the overall deadline; neither tries
    // the remaining addresses.
    if (fd.error().Is(Context::Err())) break;
    if (until && Clock::now() >= *until) break;
  }
  // Only the most recent attempt's error is returned; earlier ones are dropped.
  return *last;
}

// ---------------------------------------------------------------------------

struct TcpListener::Impl {
  UniqueFd fd;
  // Bumped by Close and by a cancelled Accept so its poll returns early.
  Waker waker;
  std::atomic<bool> closed{false};
  std::string addr;
  // Read back from getsockname, so listening on port "0" reports the port the kernel chose.
  std::uint16_t port = 0;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::Listen(std::string_view address, int backlog) {
  auto fail = [&](const Error& cause) {
    return Error::Wrap("listen tcp " + std::string(address) + ": ", cause);
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE with an empty host yields a wildcard address; AI_NUMERICSERV means a service name
  // fails to resolve.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &raw);
  if (rc != 0) return fail(Error::New(::gai_strerror(rc)));
  AddrInfoPtr list(raw);
  auto eps = Endpoints(list.get());
  if (eps.empty()) return fail(Error::New("no usable address"));
  // Only the first usable address is bound; any others are ignored.
  const Endpoint& ep = eps.front();

  auto impl = std::make_unique<Impl>();
  impl->fd = UniqueFd(::socket(ep.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->fd) return fail(Error::New("socket: " + ErrnoText(errno)));
  // SO_REUSEADDR lets a restarted server bind a port whose old connections are in TIME_WAIT; its
  // failure is ignored.
  int one = 1;
  ::setsockopt(impl->fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->fd.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    return fail(Error::New("bind: " + ErrnoText(errno)));
  }
  if (::listen(impl->fd.get(), backlog) != 0) return fail(Error::New("listen: " + ErrnoText(errno)));
  // The waker was created with Impl; its validity is checked only here, so a listener never runs
  // without one.
  if (!impl->waker.valid()) return fail(Error::New("eventfd: " + ErrnoText(errno)));
  impl->addr = LocalText(impl->fd.get());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(impl->fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // getsockname's result is unchecked; ss starts zeroed, so a failure leaves port 0.
  impl->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return TcpListener(std::move(impl));
}

// Runs the cancellable Accept with a default-constructed Context.
Result<std::unique_ptr<Stream>> TcpListener::Accept() { return Accept(Context()); }

Result<std::unique_ptr<Stream>> TcpListener::Accept(const Context& ctx) {
  auto fail = [&](const Error& cause) { return Error::Wrap("accept tcp " + impl_->addr + ": ", cause); };
  const Waker& waker = impl_->waker;
  // Cancellation bumps the listener's shared waker, ending the poll below.
  ScopedCancelCallback on_cancel(ctx, [&waker] { waker.Wake(); });
  for (;;) {
    if (impl_->closed.load()) return fail(ErrClosed);
    if (ctx.Done()) return fail(Context::Err());
    // accept4 gives the new socket non-blocking and close-on-exec flags in one call, which the
    // stream's Read and Write loops rely on.
    int fd = ::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return MakeStream(UniqueFd(fd));
    // EAGAIN (nothing pending), EINTR and ECONNABORTED (connection gone before it was accepted)
    // are retried; anything else is fatal unless the listener was closed.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      int err = errno;
      if (impl_->closed.load()) return fail(ErrClosed);
      return fail(Error::New(ErrnoText(err)));
    }
    pollfd p[2] = {{impl_->fd.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    // No deadline: poll waits one 200 ms slice, or until a connection is pending or the waker is
    // bumped.
    int r = ::poll(p, 2, SliceMs(std::nullopt));
    // Draining keeps a consumed wake from making every later poll, including in later Accept
    // calls, return at once.
    if (r > 0 && p[1].revents != 0) waker.Drain();
  }
}

void TcpListener::Close() {
  // A null impl_ is a moved-from listener; exchange makes repeated closes no-ops.
  if (!impl_ || impl_->closed.exchange(true)) return;
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
  // The wake ensures a blocked Accept leaves poll even if shutdown does not end it; it then sees
  // closed.
  impl_->waker.Wake();
}

std::string TcpListener::Addr() const { return impl_->addr; }
std::uint16_t TcpListener::Port() const { return impl_->port; }

}  // namespace nimbrel::transport
