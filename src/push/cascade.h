// The connection cascade: every route to a Host that its look-up reply makes
// possible, cheapest first, until one gives a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/stream.h"
#include "status/sync_status.h"
#include "twserver/twserver.h"

namespace nimbrel::push {

struct HostConnection {
  std::unique_ptr<Stream> stream;
  std::string label;  // the connection-mode label shown as "Connection"
};

// The routes, replaceable so the cascade's order and texts can be checked
// with every route real but chosen.
struct Routes {
  std::function<Result<std::unique_ptr<Stream>>(const Context&, std::string_view address,
                                                std::chrono::nanoseconds timeout)>
      dialTcp;
  std::function<Result<HostConnection>(const Context&, std::string_view relayAddress,
                                       std::string_view room, std::chrono::nanoseconds timeout)>
      dialLegacy;
  std::function<Result<HostConnection>(const Context&, std::string_view serverURL,
                                       std::string_view syncKey)>
      dialWebRTC;
};

// The real routes: DialTcp, DialTarget (LAN discovery, then the relay) and
// ClientDialWebRTC.
Routes DefaultRoutes();

inline constexpr std::chrono::milliseconds kLanDialTimeout{1500};
inline constexpr std::chrono::milliseconds kPublicDialTimeout{2500};

// Tries, in order: the Host's LAN address, its public address, the legacy
// relay step (LAN discovery first), and the WebRTC data channel. A cancel is
// always reported as ErrSyncCancelled. Only the WebRTC attempt's error is
// kept in the final error.
Result<HostConnection> connectToHost(const Context& ctx,
                                     status::SyncStatusController& controller,
                                     std::string_view serverURL,
                                     const twserver::HostLookupResponse& lookup,
                                     std::int64_t timeoutSeconds,
                                     const Routes& routes = DefaultRoutes());

}  // namespace nimbrel::push
