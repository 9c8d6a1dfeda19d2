// TCP sockets on Windows (Winsock 2).
//
// Every socket is non-blocking; blocking calls wait in select() in short
// slices, re-checking Close, cancellation and deadlines between slices, since
// Winsock has no portable way to wake a select from another thread. Close
// shuts the connection down; closesocket happens in the destructor only.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/win/system_error.h"
#include "base/win/winsock_init.h"
#include "transport/socket.h"

namespace nimbrel::transport {

namespace {

using Clock = std::chrono::steady_clock;
// Ten times shorter than the POSIX slice because nothing wakes select, so this bounds how late
// Close, cancellation or a moved deadline is noticed.
constexpr auto kSlice = std::chrono::milliseconds(20);

using win::EnsureWinsock;
using win::UniqueSocket;

// The system's text for a Winsock error code.
std::string WsaText(int code) {
  std::string out = win::SystemText(static_cast<DWORD>(code));
  // Falls back to the decimal code when the system has no text for it.
  if (out.empty()) out = "winsock error " + std::to_string(code);
  return out;
}

bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  // FIONBIO with a non-zero value switches the socket to non-blocking; false lets callers report
  // WSAGetLastError.
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

std::string SockaddrText(const sockaddr* sa, int len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(sa, static_cast<socklen_t>(len), host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    // Empty on failure, so addresses and error prefixes may show an empty side.
    return "";
  }
  return JoinHostPort(host, serv);
}

std::string LocalText(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string PeerText(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

// Same encoding as the stream's deadline fields: 0 means none, otherwise clock ticks since the
// steady clock's epoch.
std::int64_t ToNs(Deadline d) { return d == kNoDeadline ? 0 : d.time_since_epoch().count(); }

timeval SliceTimeval(std::optional<Clock::time_point> until, std::chrono::microseconds max_slice) {
  auto slice = max_slice;
  if (until) {
    // Example: 3.2 ms left with a 20 ms maximum gives 3200 µs, so tv is {0, 3200}; a passed
    // deadline gives {0, 0}, a non-waiting check; no deadline gives the full max_slice.
    auto left = std::chrono::ceil<std::chrono::microseconds>(*until - Clock::now());
    slice = std::min(slice, std::max(left, std::chrono::microseconds(0)));
  }
  timeval tv;
  tv.tv_sec = static_cast<long>(slice.count() / 1000000);
  tv.tv_usec = static_cast<long>(slice.count() % 1000000);
  return tv;
}

enum class Want { kRead, kWrite };

// One select() on one socket for at most one slice; true when it is ready
// (or has an error to report through the next call).
bool SelectOnce(SOCKET s, Want want, std::optional<Clock::time_point> until) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set err;
  FD_ZERO(&err);
  FD_SET(s, &err);
  timeval tv = SliceTimeval(until, kSlice);
  // Winsock ignores select's first argument; the socket is also in the error set so a failure ends
  // the wait as well.
  int r = ::select(0, want == Want::kRead ? &set : nullptr, want == Want::kWrite ? &set : nullptr,
                   &err, &tv);
  // r is SOCKET_ERROR (-1) when select fails, which also counts as ready.
  return r != 0;
}

}  // namespace

struct TcpStream::Impl {
  UniqueSocket sock;
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> read_deadline{0};
  std::atomic<std::int64_t> write_deadline{0};
  std::string local;
  std::string remote;

  std::string Pair() const { return local + "->" + remote; }

  // Nothing wakes this loop; each 20 ms slice re-checks closed and reloads the deadline.
  Status Wait(Want want, const std::atomic<std::int64_t>& deadline) {
    for (;;) {
      if (closed.load()) return ErrClosed;
      std::optional<Clock::time_point> until;
      if (auto ns = deadline.load(); ns != 0) {
        until = Clock::time_point(Clock::duration(ns));
        if (Clock::now() >= *until) return ErrTimeout;
      }
      // false means the slice expired without readiness, so the loop checks again.
      if (SelectOnce(sock.get(), want, until)) return Ok;
    }
  }

  Status CheckDeadline(const std::atomic<std::int64_t>& deadline) {
    if (closed.load()) return ErrClosed;
    if (auto ns = deadline.load(); ns != 0 && Clock::now() >= Clock::time_point(Clock::duration(ns))) {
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
  // Checked before recv, so an expired deadline or a closed stream fails even with data waiting.
  if (auto s = impl_->CheckDeadline(impl_->read_deadline); !s) return fail(s.error());
  if (n == 0) return std::size_t{0};
  // recv takes an int length, so one call asks for at most 1 << 30 bytes; a larger buffer simply
  // gets a short read.
  int want = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
  for (;;) {
    int r = ::recv(impl_->sock.get(), static_cast<char*>(buf), want, 0);
    if (r > 0) return static_cast<std::size_t>(r);
    // 0 is the peer's orderly shutdown, or ErrClosed when our own Close caused it.
    if (r == 0) {
      if (impl_->closed.load()) return fail(ErrClosed);
      return ErrEOF;
    }
    int err = ::WSAGetLastError();
    // closed is checked before the error is classified, so after Close even a would-block result
    // becomes ErrClosed.
    if (impl_->closed.load()) return fail(ErrClosed);
    // WSAEINTR is retried along with WSAEWOULDBLOCK; both wait for readiness first.
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) return fail(Error::New("wsarecv: " + WsaText(err)));
    if (auto s = impl_->Wait(Want::kRead, impl_->read_deadline); !s) return fail(s.error());
  }
}

Status TcpStream::Write(const void* buf, std::size_t n) {
  auto fail = [&](const Error& cause) -> Error {
    return Error::Wrap("write tcp " + impl_->Pair() + ": ", cause);
  };
  const char* p = static_cast<const char*>(buf);
  if (auto s = impl_->CheckDeadline(impl_->write_deadline); !s) return fail(s.error());
  while (n > 0) {
    // send also takes an int, so each call sends at most 1 << 30 bytes and the loop sends the
    // rest.
    int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    int r = ::send(impl_->sock.get(), p, chunk, 0);
    // Partial sends advance p and loop, so Ok means all n bytes were handed to Winsock.
    if (r >= 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    int err = ::WSAGetLastError();
    if (impl_->closed.load()) return fail(ErrClosed);
    if (err != WSAEWOULDBLOCK && err != WSAEINTR) return fail(Error::New("wsasend: " + WsaText(err)));
    // The send buffer is full; wait for writability or the write deadline, then retry.
    if (auto s = impl_->Wait(Want::kWrite, impl_->write_deadline); !s) return fail(s.error());
  }
  return Ok;
}

Status TcpStream::Close() {
  // exchange makes Close idempotent; the socket handle stays valid until the destructor, so other
  // threads never use a released handle.
  if (!impl_->closed.exchange(true)) ::shutdown(impl_->sock.get(), SD_BOTH);
  return Ok;
}

std::string TcpStream::LocalAddress() const { return impl_->local; }
std::string TcpStream::RemoteAddress() const { return impl_->remote; }

Status TcpStream::SetReadDeadline(Deadline d) {
  impl_->read_deadline.store(ToNs(d));
  return Ok;
}

Status TcpStream::SetWriteDeadline(Deadline d) {
  impl_->write_deadline.store(ToNs(d));
  return Ok;
}

namespace {

std::unique_ptr<Stream> MakeStream(UniqueSocket sock) {
  // Disables Nagle's algorithm for small writes; a failure of setsockopt is ignored.
  BOOL one = TRUE;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  auto impl = std::make_unique<TcpStream::Impl>();
  // Addresses are read before sock is moved into impl and left empty.
  impl->local = LocalText(sock.get());
  impl->remote = PeerText(sock.get());
  impl->sock = std::move(sock);
  return std::make_unique<TcpStream>(std::move(impl));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct Endpoint {
  sockaddr_storage addr{};
  int len = 0;
  int family = 0;
};

std::vector<Endpoint> Endpoints(const addrinfo* list) {
  std::vector<Endpoint> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Keeps only IPv4 and IPv6 entries, copied out so they outlive the freed addrinfo list.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = static_cast<int>(ai->ai_addrlen);
    e.family = ai->ai_family;
    out.push_back(e);
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string GaiText(int rc) {
  // Maps resolver codes for Resolve and Listen: both not-found codes read as "no such host", a bad
  // service as "unknown port", and anything else gets the system text.
  if (rc == EAI_NONAME || rc == WSANO_DATA) return "no such host";
  if (rc == EAI_SERVICE) return "unknown port";
  return WsaText(rc);
}

// See socket_posix.cpp: names are resolved off the calling thread so the
// dial's limit and cancellation bound a slow resolver too.
Result<std::vector<Endpoint>> Resolve(const Context& ctx, const std::string& host,
                                      const std::string& port,
                                      std::optional<Clock::time_point> until) {
  const std::string lookup = "lookup " + (host.empty() ? port : host) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // First pass accepts IP literals only, so literals never start a thread; all-digit ports are
  // marked numeric.
  hints.ai_flags = AI_NUMERICHOST | (AllDigits(port) ? AI_NUMERICSERV : 0);
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &raw);
  if (rc == 0) {
    AddrInfoPtr list(raw);
    return Endpoints(list.get());
  }
  // Both not-found codes for a non-empty host mean "not a literal" and go on to a real lookup;
  // other failures are final.
  if (host.empty() || (rc != EAI_NONAME && rc != WSAHOST_NOT_FOUND)) return Error::New(lookup + GaiText(rc));

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    int rc = 0;         // guarded by mu
    AddrInfoPtr list;   // guarded by mu
  };
  // Owned jointly with the resolver thread, so the thread may finish and store its result after
  // Resolve has returned.
  auto shared = std::make_shared<Shared>();
  hints.ai_flags = AllDigits(port) ? AI_NUMERICSERV : 0;
  // Captures by value because this frame may be gone before the detached thread runs.
  std::thread([shared, host, port, hints] {
    addrinfo* res = nullptr;
    int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::lock_guard lock(shared->mu);
    shared->rc = r;
    shared->list.reset(res);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();

  // Notifying under mu keeps a cancellation from slipping between the waiter's predicate check and
  // its sleep.
  ScopedCancelCallback wake(ctx, [shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  auto ready = [&] { return shared->done || ctx.Done(); };
  if (until) {
    shared->cv.wait_until(lock, *until, ready);
  } else {
    shared->cv.wait(lock, ready);
  }
  // Not done means the time limit or a cancellation ended the wait; cancellation is reported
  // first.
  if (!shared->done) {
    if (ctx.Done()) return Error::Wrap(lookup, Context::Err());
    return Error::Wrap(lookup, ErrTimeout);
  }
  if (shared->rc != 0) return Error::New(lookup + GaiText(shared->rc));
  auto endpoints = Endpoints(shared->list.get());
  if (endpoints.empty()) return Error::New(lookup + "no such host");
  return endpoints;
}

Result<UniqueSocket> ConnectOne(const Context& ctx, const Endpoint& ep, std::optional<Clock::time_point> until) {
  // Handle is not inherited by child processes; non-blocking mode is set on the next line so
  // connect returns at once.
  UniqueSocket s(::WSASocketW(ep.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) return Error::New("socket: " + WsaText(::WSAGetLastError()));
  if (!SetNonBlocking(s.get())) return Error::New("ioctlsocket: " + WsaText(::WSAGetLastError()));
  // Connect can succeed immediately, e.g. on loopback, skipping the select loop.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return s;
  int err = ::WSAGetLastError();
  // WSAEWOULDBLOCK is the usual result of a non-blocking connect still in progress; WSAEINPROGRESS
  // is accepted as well.
  if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return Error::New("connectex: " + WsaText(err));
  for (;;) {
    // With no way to wake select, cancellation and the time limit are noticed at most one 20 ms
    // slice late.
    if (ctx.Done()) return Error(Context::Err());
    if (until && Clock::now() >= *until) return Error(ErrTimeout);
    fd_set wr;
    FD_ZERO(&wr);
    FD_SET(s.get(), &wr);
    // Winsock reports a failed non-blocking connect through the exception set, so the socket is
    // watched there too.
    fd_set ex;
    FD_ZERO(&ex);
    FD_SET(s.get(), &ex);
    timeval tv = SliceTimeval(until, kSlice);
    int r = ::select(0, nullptr, &wr, &ex, &tv);
    if (r == SOCKET_ERROR) return Error::New("select: " + WsaText(::WSAGetLastError()));
    // The slice expired; loop back to the cancellation and time checks.
    if (r == 0) continue;
    int so_error = 0;
    // getsockopt's result is unchecked; so_error stays 0 if it fails.
    int len = sizeof so_error;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
    if (FD_ISSET(s.get(), &ex) || so_error != 0) {
      // An exception with no recorded SO_ERROR is reported as WSAECONNREFUSED.
      return Error::New("connectex: " + WsaText(so_error != 0 ? so_error : WSAECONNREFUSED));
    }
    return s;
  }
}

}  // namespace

Result<std::unique_ptr<Stream>> DialTcp(const Context& ctx, std::string_view address,
                                        std::chrono::nanoseconds timeout) {
  // Winsock must be set up before the getaddrinfo and socket calls made further down.
  if (auto s = EnsureWinsock(); !s) return Error::Wrap("dial tcp: ", s.error());
  std::optional<Clock::time_point> until;
  if (timeout > std::chrono::nanoseconds::zero()) until = Clock::now() + timeout;

  auto hp = SplitHostPort(address);
  if (!hp) return Error::Wrap("dial tcp: ", hp.error());
  // Only all-digit ports are range-checked; more than five digits is refused before std::stoi can
  // overflow, and "65536" fails the range test.
  if (AllDigits(hp->port) && (hp->port.size() > 5 || std::stoi(hp->port) > 65535)) {
    return Error::New("dial tcp: address " + hp->port + ": invalid port");
  }
  if (ctx.Done()) return Error::Wrap("dial tcp " + std::string(address) + ": ", Context::Err());

  auto endpoints = Resolve(ctx, hp->host, hp->port, until);
  if (!endpoints) return Error::Wrap("dial tcp: ", endpoints.error());
  // Guarantees the loop below runs at least once, so last is set before *last.
  if (endpoints->empty()) return Error::New("dial tcp: lookup " + hp->host + ": no such host");

  std::optional<Error> last;
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const Endpoint& ep = (*endpoints)[i];
    std::optional<Clock::time_point> attempt_until = until;
    // Example: 6 s left with 2 addresses gives the first 3 s; 2 s left with 4 addresses gives 0.5
    // s, raised to min(2 s, 2 s), the whole remainder. The last address gets the overall until.
    if (until && i + 1 < endpoints->size()) {
      auto left = *until - Clock::now();
      auto share = left / static_cast<long>(endpoints->size() - i);
      if (share < std::chrono::seconds(2)) share = std::min<Clock::duration>(left, std::chrono::seconds(2));
      attempt_until = Clock::now() + share;
    }
    std::string shown = SockaddrText(reinterpret_cast<const sockaddr*>(&ep.addr), ep.len);
    auto s = ConnectOne(ctx, ep, attempt_until);
    if (s) return MakeStream(std::move(*s));
    last = Error::Wrap("dial tcp " + shown + ": ", s.error());
    // Cancellation or a passed overall deadline ends the dial without trying the remaining
    // addresses.
    if (s.error().Is(Context::Err())) break;
    if (until && Clock::now() >= *until) break;
  }
  // Returns only the last attempt's error.
  return *last;
}

// ---------------------------------------------------------------------------

struct TcpListener::Impl {
  UniqueSocket sock;
  std::atomic<bool> closed{false};
  std::string addr;
  // Read back from getsockname, so port "0" reports the port Winsock chose.
  std::uint16_t port = 0;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::Listen(std::string_view address, int backlog) {
  auto fail = [&](const Error& cause) { return Error::Wrap("listen tcp " + std::string(address) + ": ", cause); };
  if (auto s = EnsureWinsock(); !s) return fail(s.error());
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE with an empty host yields a wildcard address; AI_NUMERICSERV makes a service name
  // fail.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &raw);
  if (rc != 0) return fail(Error::New(GaiText(rc)));
  AddrInfoPtr list(raw);
  auto eps = Endpoints(list.get());
  if (eps.empty()) return fail(Error::New("no usable address"));
  // Only the first usable address is bound.
  const Endpoint& ep = eps.front();

  auto impl = std::make_unique<Impl>();
  impl->sock = UniqueSocket(::WSASocketW(ep.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!impl->sock) return fail(Error::New("socket: " + WsaText(::WSAGetLastError())));
  // SO_EXCLUSIVEADDRUSE stops any other socket from binding the same address and port while this
  // one holds it; its failure is ignored.
  BOOL exclusive = TRUE;
  ::setsockopt(impl->sock.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  if (::bind(impl->sock.get(), reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    return fail(Error::New("bind: " + WsaText(::WSAGetLastError())));
  }
  if (::listen(impl->sock.get(), backlog) != 0) return fail(Error::New("listen: " + WsaText(::WSAGetLastError())));
  // Non-blocking mode is set after listen; until then accept is never called.
  if (!SetNonBlocking(impl->sock.get())) return fail(Error::New("ioctlsocket: " + WsaText(::WSAGetLastError())));
  impl->addr = LocalText(impl->sock.get());
  sockaddr_storage ss{};
  int len = sizeof ss;
  ::getsockname(impl->sock.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // getsockname's result is unchecked; ss starts zeroed, so a failure leaves port 0.
  impl->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return TcpListener(std::move(impl));
}

// Runs the cancellable Accept with a default-constructed Context.
Result<std::unique_ptr<Stream>> TcpListener::Accept() { return Accept(Context()); }

Result<std::unique_ptr<Stream>> TcpListener::Accept(const Context& ctx) {
  auto fail = [&](const Error& cause) { return Error::Wrap("accept tcp " + impl_->addr + ": ", cause); };
  for (;;) {
    if (impl_->closed.load()) return fail(ErrClosed);
    if (ctx.Done()) return fail(Context::Err());
    // On the non-blocking listener accept returns INVALID_SOCKET with WSAEWOULDBLOCK when nothing
    // is pending.
    SOCKET s = ::accept(impl_->sock.get(), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      UniqueSocket owned(s);
      // Accepted sockets inherit the listener's non-blocking mode; make sure.
      SetNonBlocking(owned.get());
      return MakeStream(std::move(owned));
    }
    int err = ::WSAGetLastError();
    // After Close every accept failure is reported as ErrClosed.
    if (impl_->closed.load()) return fail(ErrClosed);
    // WSAECONNRESET (a connection reset before it was accepted) is retried, as are would-block and
    // EINTR.
    if (err != WSAEWOULDBLOCK && err != WSAEINTR && err != WSAECONNRESET) {
      return fail(Error::New(WsaText(err)));
    }
    // Waits one 20 ms slice at most; the result is ignored because the loop re-checks closed and
    // ctx and retries accept anyway.
    SelectOnce(impl_->sock.get(), Want::kRead, std::nullopt);
  }
}

void TcpListener::Close() {
  // A null impl_ is a moved-from listener; exchange makes repeated closes no-ops.
  if (!impl_ || impl_->closed.exchange(true)) return;
  // The handle is released by the destructor; a blocked Accept sees the flag
  // within one slice.
}

std::string TcpListener::Addr() const { return impl_->addr; }
std::uint16_t TcpListener::Port() const { return impl_->port; }

}  // namespace nimbrel::transport
