// Reaching a Host the older way: a direct TCP connection (to a given address
// or one found by LAN discovery), else the legacy TCP relay that joins client
// and Host in a room named by the Host's sync key.
//
// Both operations print progress lines beginning "[Discovery] " or
// "[Network] " to standard output.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/stream.h"

namespace nimbrel::transport {

// The UDP port of the Hosts' discovery service, and how long discovery waits.
inline constexpr int kDiscoveryPort = 18421;
inline constexpr std::chrono::nanoseconds kDiscoveryTimeout{2'500'000'000};

struct DialResult {
  std::unique_ptr<Stream> stream;
  // "direct (" + address + ")" or "relay (" + relay address + ")".
  std::string label;
};

// `target` empty, blank or "auto" (any case, blanks around it) runs LAN
// discovery first; any other target is dialled exactly as given. Then, if
// `relayAddress` is not blank, the relay (dialled as given). `timeout` bounds
// each TCP connect and the wait for the relay's reply; a cancelled `ctx` ends
// a connect at once. Only the final failure is returned; the causes before it
// are printed.
Result<DialResult> DialTarget(const Context& ctx, std::string_view target,
                              std::string_view relayAddress, std::string_view room,
                              std::chrono::nanoseconds timeout, std::string_view extra);

// Connects to the relay and joins `room` with the line
// "NIMBRL_RELAY_JOIN <role> <room> <extra>\n". The relay's one-line reply
// must begin with "OK"; the connection is then a byte pipe to the Host, with
// no read deadline left on it. A room holding white space or control
// characters would change the line's meaning and is refused before anything
// is sent. Used by DialTarget; exposed for its tests.
Result<std::unique_ptr<Stream>> dialRelay(const Context& ctx, std::string_view relayAddress,
                                          std::string_view role, std::string_view room,
                                          std::chrono::nanoseconds timeout,
                                          std::string_view extra);

}  // namespace nimbrel::transport
