/*
 * Finds a Host by broadcasting a request over one UDP socket and taking the first datagram that
 * parses as an offer. BroadcastAddressesFrom turns an interface listing into destinations, and
 * getBroadcastAddresses feeds it the live ListInterfaces result. ParseOffer only checks the text,
 * and DiscoverHost joins sending and receiving under one deadline.
 */
#include "discovery/discovery.h"

#include <cstdint>
#include <limits>

#include "base/text.h"
#include "discovery/udp.h"

namespace nimbrel::discovery {

namespace {

constexpr std::string_view kRequest = "NIMBRL_DISCOVER";
constexpr std::string_view kOfferPrefix = "NIMBRL_OFFER:";

// A decimal integer with an optional sign that fits in 64 bits.
bool IsDecimalInteger(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // The limit is the largest magnitude the sign allows: 2^63 when negative, 2^63 - 1 otherwise.
  std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // Rejects a digit before v * 10 + d can pass the limit. With v = 922337203685477580, d = 7
    // fits, since (limit - 7) / 10 equals v, while d = 8 fits only after a minus sign.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

std::string Dotted(const std::uint8_t* b) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    out.append(std::to_string(b[i]));
  }
  return out;
}

}  // namespace

std::optional<std::string> ParseOffer(std::string_view datagram) {
  std::string trimmed = text::TrimSpace(datagram);
  std::string_view t = trimmed;
  if (t.substr(0, kOfferPrefix.size()) != kOfferPrefix) return std::nullopt;
  t.remove_prefix(kOfferPrefix.size());
  // The port is the text after the last colon, so a field must precede it: "NIMBRL_OFFER:x:7000"
  // gives "7000", and "NIMBRL_OFFER:7000" gives nothing.
  std::size_t last = t.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;  // one field only
  std::string_view port = t.substr(last + 1);
  if (!IsDecimalInteger(port)) return std::nullopt;
  // Returned as received, so a sign such as "+7000" survives and no port range is checked.
  return std::string(port);
}

std::vector<std::string> BroadcastAddressesFrom(const Result<std::vector<NetInterface>>& interfaces,
                                                int port) {
  std::string suffix(1, ':');
  suffix.append(std::to_string(port));
  std::vector<std::string> out{std::string("255.255.255.255").append(suffix)};
  if (!interfaces) return out;
  for (const NetInterface& ifc : *interfaces) {
    if (!ifc.up || ifc.loopback || !ifc.addresses_listed) continue;
    for (const InterfaceAddress& a : ifc.addresses) {
      const std::uint8_t* v4 = nullptr;
      if (a.ip.size() == 4) {
        v4 = a.ip.data();
      } else if (a.ip.size() == 16) {
        static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // An IPv4-mapped IPv6 address is read as its last four bytes; other IPv6 addresses are
        // skipped.
        if (std::equal(kMapped, kMapped + 12, a.ip.begin())) v4 = a.ip.data() + 12;
      }
      if (v4 == nullptr || a.mask.size() != 4) continue;
      std::uint8_t b[4];
      for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v4[i] | ~a.mask[i]);
      out.push_back(Dotted(b).append(suffix));
    }
  }
  return out;
}

std::vector<std::string> getBroadcastAddresses(int port) {
  return BroadcastAddressesFrom(ListInterfaces(), port);
}

Result<std::string> DiscoverHost(int port, std::chrono::nanoseconds timeout) {
  auto sock = UdpSocket::Open();
  if (!sock) return Error::Wrap("could not create UDP listener: ", sock.error());
  // Set before sending, so the sends count against the timeout.
  sock->SetDeadline(std::chrono::steady_clock::now() + timeout);

  for (const std::string& dest : getBroadcastAddresses(port)) {
    // A network that refuses the datagram does not stop the others.
    (void)sock->SendTo(dest, kRequest.data(), kRequest.size());
  }

  char buf[1024];
  for (;;) {
    auto got = sock->ReceiveFrom(buf, sizeof buf);
    // Any receive failure, the deadline included, ends with the timeout error below.
    if (!got) break;
    auto port_text = ParseOffer(std::string_view(buf, got->size));
    if (!port_text || got->sender_ip.empty()) continue;
    const std::string& ip = got->sender_ip;
    std::string addr;
    // A colon marks an IPv6 sender, which is bracketed so its colons are not read as the port
    // separator.
    bool bracket = ip.find(':') != std::string::npos;
    if (bracket) addr.push_back('[');
    addr.append(ip);
    if (bracket) addr.push_back(']');
    addr.push_back(':');
    addr.append(*port_text);
    return addr;
  }
  return Error::New("auto-discovery timed out: no host responded on local network");
}

}  // namespace nimbrel::discovery
