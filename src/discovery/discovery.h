// LAN host discovery: one UDP request broadcast on every local IPv4 network,
// the first well-formed answer names the Host's address and TCP port.
//
//   request  "NIMBRL_DISCOVER" (15 bytes)
//   answer   "NIMBRL_OFFER:" <field> ":" ... ":" <tcp port>
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nimbrel::discovery {

// Broadcasts the request to every destination of getBroadcastAddresses(port)
// and returns "ip:port" ("[ip]:port" for IPv6) of the first valid answer:
// the sender's address and the port field as received. Gives up after
// `timeout` with "auto-discovery timed out: no host responded on local
// network". Does not watch any cancellation.
Result<std::string> DiscoverHost(int port, std::chrono::nanoseconds timeout);

// "255.255.255.255:port" first, then the directed broadcast address of every
// IPv4 network of every interface that is up and not loopback, in the
// system's order, duplicates kept. Never fails.
std::vector<std::string> getBroadcastAddresses(int port);

// --- Building blocks, exposed for tests ------------------------------------

struct InterfaceAddress {
  std::vector<std::uint8_t> ip;    // 4 or 16 bytes
  std::vector<std::uint8_t> mask;  // 4 or 16 bytes (empty when unknown)
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // False when the interface's addresses could not be listed.
  bool addresses_listed = true;
  std::vector<InterfaceAddress> addresses;
};

// The system's interfaces in its own order, each with its addresses.
Result<std::vector<NetInterface>> ListInterfaces();

// The destination list for `port` from an interface listing (or from the
// failure to list them).
std::vector<std::string> BroadcastAddressesFrom(const Result<std::vector<NetInterface>>& interfaces,
                                                int port);

// The port text of a valid answer datagram, or nothing for anything else.
std::optional<std::string> ParseOffer(std::string_view datagram);

}  // namespace nimbrel::discovery
