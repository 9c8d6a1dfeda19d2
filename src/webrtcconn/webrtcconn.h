// The last route to a Host: a WebRTC data channel set up through the
// coordination server's signalling and a STUN/TURN relay.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/stream.h"

namespace nimbrel::webrtcconn {

// The STUN/TURN relay of the WebRTC route (a deployment setting).
inline constexpr std::string_view kTurnRelayAddress = "192.0.2.34:3478";

struct DialResult {
  std::unique_ptr<Stream> stream;
  std::string label;  // the connection-mode label of the route taken
};

// Opens a data channel to the Host known by `syncKey`, signalling through
// `serverURL`. Ends early with the context's error when `ctx` is cancelled.
Result<DialResult> ClientDialWebRTC(const Context& ctx, std::string_view serverURL,
                                    std::string_view syncKey);

}  // namespace nimbrel::webrtcconn
