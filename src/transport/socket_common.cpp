// Address parsing shared by the POSIX and Winsock socket layers.
#include <string>

#include "transport/socket.h"

namespace nimbrel::transport {

namespace {

// Builds every error SplitHostPort returns, quoting the whole input before the reason, so a
// failure inside a bracketed host still shows the full text given.
Error AddrError(std::string_view address, std::string_view why) {
  return Error::New("address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::size_t port_start = 0;
  // Bracketed form: "[::1]:80" finds ']' at 4, takes host "::1" between the brackets and starts
  // the port at 6, giving "80"; "[::1]" with nothing after the bracket fails as a missing port.
  if (!address.empty() && address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return AddrError(address, "missing ']' in address");
    }
    if (end + 1 == address.size()) {
      return AddrError(address, "missing port in address");
    }
    if (address[end + 1] != ':') {
      return AddrError(address, "missing port in address");
    }
    host = address.substr(1, end - 1);
    port_start = end + 2;
    // A colon after the bracket's own colon is refused, so "[::1]:80:9" fails with too many
    // colons.
    if (address.substr(port_start).find(':') != std::string_view::npos) {
      return AddrError(address, "too many colons in address");
    }
  } else {
    // Unbracketed form splits at the last colon, so "db:5432" gives "db" and "5432". A bare IPv6
    // literal such as "::1:80" leaves colons in the host and is refused. "db:" is accepted with an
    // empty port, and an empty address fails as missing port.
    std::size_t i = address.rfind(':');
    if (i == std::string_view::npos) {
      return AddrError(address, "missing port in address");
    }
    host = address.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return AddrError(address, "too many colons in address");
    }
    port_start = i + 1;
  }
  // Brackets anywhere else are refused, for example "]:80", whose host is "]".
  if (host.find_first_of("[]") != std::string_view::npos) {
    return AddrError(address, host.find('[') != std::string_view::npos
                                  ? "unexpected '[' in address"
                                  : "unexpected ']' in address");
  }
  std::string_view port = address.substr(port_start);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return AddrError(address, port.find('[') != std::string_view::npos
                                  ? "unexpected '[' in address"
                                  : "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The extra 3 bytes leave room for the two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  // Only a host containing a colon is bracketed, so ("::1", "80") gives "[::1]:80" and ("db",
  // "80") gives "db:80", the forms SplitHostPort reads back.
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace nimbrel::transport
