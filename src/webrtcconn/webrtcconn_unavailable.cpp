// Builds without a WebRTC stack: the route reports itself unavailable, and
// the connection cascade carries that text in its final error.
#include "webrtcconn/webrtcconn.h"

namespace nimbrel::webrtcconn {

Result<DialResult> ClientDialWebRTC(const Context& ctx, std::string_view, std::string_view) {
  if (ctx.Done()) return Context::Err();
  return Error::New("WebRTC route is not available in this build");
}

}  // namespace nimbrel::webrtcconn
