// Interfaces and UDP for discovery on Windows.
//
// Interfaces come from GetAdaptersAddresses without GAA_FLAG_INCLUDE_PREFIX
// (some implementations fail the whole call with it when the default route
// has no gateway); each unicast address carries its own on-link prefix
// length, which gives the mask.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/win/winsock_init.h"
#include "discovery/discovery.h"
#include "discovery/udp.h"

#ifndef SIO_UDP_CONNRESET
// Supplies the control code when the headers do not define it.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace nimbrel::discovery {

namespace {

std::string Narrow(const wchar_t* w) {
  if (w == nullptr) return "";
  // With -1 the length counts the terminator, so 1 means an empty string and 0 a failed
  // conversion.
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (len <= 1) return "";
  // Sized without the terminator; the second call writes the same characters.
  std::string out(static_cast<std::size_t>(len - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), len, nullptr, nullptr);
  return out;
}

std::vector<std::uint8_t> PrefixMask(unsigned bits, unsigned total_bits) {
  // Sets bits from the top of each byte: 20 of 32 gives 255.255.240.0. Bits past total_bits are
  // ignored.
  std::vector<std::uint8_t> mask(total_bits / 8, 0);
  for (unsigned i = 0; i < std::min(bits, total_bits); ++i) {
    mask[i / 8] = static_cast<std::uint8_t>(mask[i / 8] | (0x80u >> (i % 8)));
  }
  return mask;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // A first guess; the call reports the real need if it is larger.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size in size, so the next pass allocates that. After
  // four overflows rc is still ERROR_BUFFER_OVERFLOW and becomes the error below.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // No adapters gives an empty list, not an error.
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != NO_ERROR) return Error::New("GetAdaptersAddresses failed with code " + std::to_string(rc));

  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface ifc;
    ifc.name = Narrow(a->FriendlyName);
    // Any operational status other than up, such as down or dormant, marks the interface down.
    ifc.up = a->OperStatus == IfOperStatusUp;
    // Loopback is decided by interface type alone.
    ifc.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddress addr;
      if (sa->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        addr.ip.assign(b, b + 4);
        addr.mask = PrefixMask(u->OnLinkPrefixLength, 32);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        addr.ip.assign(b, b + 16);
        addr.mask = PrefixMask(u->OnLinkPrefixLength, 128);
      } else {
        continue;
      }
      ifc.addresses.push_back(std::move(addr));
    }
    // addresses_listed keeps its default of true, because the addresses come from the same call,
    // and a failed call has already returned an error.
    out.push_back(std::move(ifc));
  }
  return out;
}

// ---------------------------------------------------------------------------

struct UdpSocket::Impl {
  win::UniqueSocket s;
  Deadline deadline{};
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

namespace {

// Reads the Winsock error at once, before another call can replace it.
Error WsaError(const char* what) { return Error::New(std::string(what) + " failed with code " + std::to_string(::WSAGetLastError())); }

// Waits until the socket is ready or the deadline passes (false).
bool WaitReady(SOCKET s, bool for_write, Deadline deadline) {
  for (;;) {
    // One second when there is no deadline, so select is re-entered each second. With a deadline
    // the wait is what is left, capped at one second: 2.5 s left waits 1 s, 0.4 s waits 400000 µs.
    timeval tv{1, 0};
    if (deadline != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      left = std::min(left, std::chrono::microseconds(1000000));
      tv.tv_sec = static_cast<long>(left.count() / 1000000);
      tv.tv_usec = static_cast<long>(left.count() % 1000000);
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Winsock ignores the first argument; the set goes in the write slot when sending and in the
    // read slot when receiving.
    int r = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
    if (r > 0) return true;
    // A select timeout (0) loops to recompute the time left; an error reports not ready.
    if (r == SOCKET_ERROR) return false;
  }
}

}  // namespace

Result<UdpSocket> UdpSocket::Open() {
  // Winsock must be started before any socket call.
  if (auto s = win::EnsureWinsock(); !s) return s.error();
  auto impl = std::make_unique<Impl>();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the handle out of child processes.
  impl->s.reset(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!impl->s) return WsaError("socket");
  BOOL on = TRUE;
  if (::setsockopt(impl->s.get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return WsaError("setsockopt");
  }
  // An ICMP "port unreachable" must not fail the next receive.
  BOOL report = FALSE;
  DWORD ret = 0;
  ::WSAIoctl(impl->s.get(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ret, nullptr, nullptr);
  // Nonblocking, so sends and receives return WSAEWOULDBLOCK and wait in WaitReady under the
  // deadline.
  u_long nonblocking = 1;
  if (::ioctlsocket(impl->s.get(), FIONBIO, &nonblocking) != 0) return WsaError("ioctlsocket");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is zero from value-initialization, so the system chooses it; early returns close the
  // socket through UniqueSocket.
  if (::bind(impl->s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return WsaError("bind");
  return UdpSocket(std::move(impl));
}

void UdpSocket::SetDeadline(Deadline d) { impl_->deadline = d; }

Status UdpSocket::SendTo(const std::string& destination, const void* data, std::size_t n) {
  // Same parsing as on POSIX: split at the last colon, IPv4 dotted address only, and the port read
  // with std::stoi.
  auto colon = destination.rfind(':');
  if (colon == std::string::npos) return Error::New("bad destination " + destination);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, destination.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    return Error::New("bad destination " + destination);
  }
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(destination.substr(colon + 1))));
  for (;;) {
    int r = ::sendto(impl_->s.get(), static_cast<const char*>(data), static_cast<int>(n), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r != SOCKET_ERROR) return Ok;
    // Only a full send buffer waits for writability; any other error is returned.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return WsaError("sendto");
    if (!WaitReady(impl_->s.get(), true, impl_->deadline)) return ErrTimeout;
  }
}

Result<UdpSocket::Datagram> UdpSocket::ReceiveFrom(void* buf, std::size_t n) {
  for (;;) {
    // Checked first on every pass, so a passed deadline returns a timeout even with data queued.
    if (impl_->deadline != kNoDeadline && std::chrono::steady_clock::now() >= impl_->deadline) return ErrTimeout;
    sockaddr_storage from{};
    int len = sizeof from;
    int r = ::recvfrom(impl_->s.get(), static_cast<char*>(buf), static_cast<int>(n), 0,
                       reinterpret_cast<sockaddr*>(&from), &len);
    // The error is read at once, before any other call can replace it.
    int err = r == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    if (r != SOCKET_ERROR || err == WSAEMSGSIZE) {
      // A datagram longer than the buffer is cut to it, as on other systems,
      // rather than ending the wait.
      Datagram d;
      // On WSAEMSGSIZE the buffer holds the first n bytes, so n is the size reported.
      d.size = r == SOCKET_ERROR ? n : static_cast<std::size_t>(r);
      char text[INET6_ADDRSTRLEN] = {};
      if (from.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
      } else if (from.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof text);
      }
      d.sender_ip = text;
      return d;
    }
    // A reset report from an earlier send is dropped, and the receive is retried without waiting.
    if (err == WSAECONNRESET) continue;
    if (err != WSAEWOULDBLOCK) return WsaError("recvfrom");
    // Nothing is queued yet: wait for readability, then read again.
    if (!WaitReady(impl_->s.get(), false, impl_->deadline)) return ErrTimeout;
  }
}

std::uint16_t UdpSocket::LocalPort() const {
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(impl_->s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // The port the system chose at bind.
  return ntohs(a.sin_port);
}

}  // namespace nimbrel::discovery
