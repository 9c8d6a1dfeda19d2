// Interfaces and UDP for discovery on POSIX systems.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/posix/fd.h"
#include "discovery/discovery.h"
#include "discovery/udp.h"

namespace nimbrel::discovery {

namespace {

// Copies the raw address bytes in network order; null or any other family gives an empty vector.
std::vector<std::uint8_t> Bytes(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

// getifaddrs names an IPv4 alias "eth0:1"; the interface is "eth0".
std::string InterfaceName(const char* label) {
  // A null label becomes an empty name.
  std::string name = label != nullptr ? label : "";
  if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  return name;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowercases the first letter to match the other error texts, e.g. "Permission denied" becomes
  // "permission denied".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Error::New("getifaddrs: " + ErrnoText(errno));
  // Frees the list on every return.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, ::freeifaddrs);

  struct Entry {
    unsigned index;
    NetInterface ifc;
  };
  std::vector<Entry> entries;
  // Looks up the interface by its base name, appending a new entry on first sight. The returned
  // reference is valid only until the next call, which may reallocate the vector.
  auto find = [&](const std::string& name) -> Entry& {
    for (Entry& e : entries) {
      if (e.ifc.name == name) return e;
    }
    // if_nametoindex gives 0 for an unknown name; the stable sort below keeps such entries in
    // first-seen order ahead of indexed ones.
    Entry e{::if_nametoindex(name.c_str()), {}};
    e.ifc.name = name;
    entries.push_back(std::move(e));
    return entries.back();
  };
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    Entry& e = find(InterfaceName(a->ifa_name));
    // A non-IP entry, the link entry, assigns the flags outright and replaces whatever earlier
    // address entries ORed in. A null address falls through to the address path and is dropped
    // there.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family != AF_INET &&
        a->ifa_addr->sa_family != AF_INET6) {
      // The link entry carries the interface's own flags.
      e.ifc.up = (a->ifa_flags & IFF_UP) != 0;
      e.ifc.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      continue;
    }
    // Only entries under the interface's own name, not aliases such as "eth0:1", add their flags,
    // and only by OR, so one up entry marks it up.
    if (std::string(a->ifa_name) == e.ifc.name) {
      e.ifc.up = e.ifc.up || (a->ifa_flags & IFF_UP) != 0;
      e.ifc.loopback = e.ifc.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    }
    auto ip = Bytes(a->ifa_addr);
    if (ip.empty()) continue;
    // A null netmask gives an empty mask, which BroadcastAddressesFrom skips.
    e.ifc.addresses.push_back({std::move(ip), Bytes(a->ifa_netmask)});
  }
  // The system's order is the order of interface indexes.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<NetInterface> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.ifc));
  return out;
}

// ---------------------------------------------------------------------------

struct UdpSocket::Impl {
  posix::UniqueFd fd;
  std::chrono::steady_clock::time_point deadline{};  // kNoDeadline: none
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

Result<UdpSocket> UdpSocket::Open() {
  auto impl = std::make_unique<Impl>();
  // Nonblocking, so every wait goes through WaitReady under the deadline; close-on-exec keeps the
  // descriptor out of child processes.
  impl->fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->fd) return Error::New("socket: " + ErrnoText(errno));
  int one = 1;
  // Without SO_BROADCAST the kernel refuses sends to broadcast addresses.
  if (::setsockopt(impl->fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    return Error::New("setsockopt: " + ErrnoText(errno));
  }
  // The port stays zero, so bind picks a free one; early returns close the descriptor through
  // UniqueFd.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(impl->fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return Error::New("bind: " + ErrnoText(errno));
  }
  return UdpSocket(std::move(impl));
}

void UdpSocket::SetDeadline(Deadline d) { impl_->deadline = d; }

namespace {

// Waits for `events` until the deadline; false when it passed.
bool WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != kNoDeadline) {
      // Rounded up, so 0.3 ms left still waits 1 ms rather than polling with a zero timeout.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Capped at one second. A poll that times out loops and recomputes what is left, and the
      // function returns false once that reaches zero. With no deadline ms stays -1 and poll waits
      // indefinitely.
      ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    // Interrupted polls retry; any other error reports not ready, which callers turn into
    // ErrTimeout.
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Status UdpSocket::SendTo(const std::string& destination, const void* data, std::size_t n) {
  // Splits at the last colon, and only an IPv4 dotted address parses, so "[::1]:5" is rejected.
  auto colon = destination.rfind(':');
  if (colon == std::string::npos) return Error::New("bad destination " + destination);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, destination.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    return Error::New("bad destination " + destination);
  }
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(destination.substr(colon + 1))));
  for (;;) {
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; EINTR retries at once, and a full
    // buffer waits for POLLOUT.
    ssize_t r = ::sendto(impl_->fd.get(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r >= 0) return Ok;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::New("sendto: " + ErrnoText(errno));
    if (!WaitReady(impl_->fd.get(), POLLOUT, impl_->deadline)) return ErrTimeout;
  }
}

Result<UdpSocket::Datagram> UdpSocket::ReceiveFrom(void* buf, std::size_t n) {
  for (;;) {
    // Checked before every attempt, so once the deadline has passed even a queued datagram is left
    // unread.
    if (impl_->deadline != kNoDeadline && std::chrono::steady_clock::now() >= impl_->deadline) {
      return ErrTimeout;
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // A datagram longer than n is cut to n bytes, the rest is discarded, and d.size is then n.
    ssize_t r = ::recvfrom(impl_->fd.get(), buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (r >= 0) {
      Datagram d;
      d.size = static_cast<std::size_t>(r);
      char text[INET6_ADDRSTRLEN] = {};
      if (from.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
      } else if (from.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
      }
      // text stays empty for other families, giving the empty sender_ip that DiscoverHost skips.
      d.sender_ip = text;
      return d;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::New("recvfrom: " + ErrnoText(errno));
    if (!WaitReady(impl_->fd.get(), POLLIN, impl_->deadline)) return ErrTimeout;
  }
}

std::uint16_t UdpSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(impl_->fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // The port that bind chose.
  return ntohs(a.sin_port);
}

}  // namespace nimbrel::discovery
