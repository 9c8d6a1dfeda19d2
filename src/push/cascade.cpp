/*
 * Turns a Host's look-up reply into a stream by trying routes in cost order: its LAN address, its
 * public address, the legacy relay step, then WebRTC. Each of the first three steps runs only when
 * its address is present; WebRTC is always tried. Every step checks for a cancel first and posts a
 * detail line on the controller. The first route that connects wins, and failed attempts fall
 * through with their errors dropped.
 */
#include "push/cascade.h"

#include "base/text.h"
#include "transport/conn.h"
#include "transport/socket.h"
#include "webrtcconn/webrtcconn.h"

namespace nimbrel::push {

// Each lambda fits a transport call to the Routes signature; the legacy and WebRTC routes
// repackage the dialer's stream and label as a HostConnection.
Routes DefaultRoutes() {
  Routes r;
  r.dialTcp = [](const Context& ctx, std::string_view address, std::chrono::nanoseconds timeout) {
    return transport::DialTcp(ctx, address, timeout);
  };
  r.dialLegacy = [](const Context& ctx, std::string_view relayAddress, std::string_view room,
                    std::chrono::nanoseconds timeout) -> Result<HostConnection> {
    auto d = transport::DialTarget(ctx, "", relayAddress, room, timeout, "");
    if (!d) return d.error();
    return HostConnection{std::move(d->stream), std::move(d->label)};
  };
  r.dialWebRTC = [](const Context& ctx, std::string_view serverURL,
                    std::string_view syncKey) -> Result<HostConnection> {
    auto d = webrtcconn::ClientDialWebRTC(ctx, serverURL, syncKey);
    if (!d) return d.error();
    return HostConnection{std::move(d->stream), std::move(d->label)};
  };
  return r;
}

Result<HostConnection> connectToHost(const Context& ctx,
                                     status::SyncStatusController& controller,
                                     std::string_view serverURL,
                                     const twserver::HostLookupResponse& lookup,
                                     std::int64_t timeoutSeconds, const Routes& routes) {
  const long long port = static_cast<long long>(lookup.HostPort);

  // 1. The Host's LAN address. The address is joined with the port as is:
  // an IPv6 address without brackets simply fails to dial.
  if (!lookup.HostLanIP.empty()) {
    if (controller.IsCancelled()) return status::ErrSyncCancelled;
    controller.SetDetail(text::Format("Testing local LAN connection (%s:%lld)...",
                                      lookup.HostLanIP.c_str(), port));
    std::string address = text::Format("%s:%lld", lookup.HostLanIP.c_str(), port);
    // A failed dial is ignored and the cascade moves on; the short fixed timeout keeps a dead LAN
    // address from stalling the later steps.
    if (auto s = routes.dialTcp(ctx, address, kLanDialTimeout); s) {
      return HostConnection{std::move(*s), text::Format("Direct LAN (%s)", address.c_str())};
    }
  }

  // 2. The Host's public address.
  if (!lookup.HostPublicIP.empty()) {
    if (controller.IsCancelled()) return status::ErrSyncCancelled;
    controller.SetDetail(text::Format("Testing direct WAN connection (%s:%lld)...",
                                      lookup.HostPublicIP.c_str(), port));
    std::string address = text::Format("%s:%lld", lookup.HostPublicIP.c_str(), port);
    if (auto s = routes.dialTcp(ctx, address, kPublicDialTimeout); s) {
      return HostConnection{std::move(*s), text::Format("Public Internet (%s)", address.c_str())};
    }
  }

  // 3. The legacy step: LAN discovery, then the relay room named by the key.
  if (!lookup.RelayAddress.empty()) {
    if (controller.IsCancelled()) return status::ErrSyncCancelled;
    controller.SetDetail(text::Format("Testing legacy relay (%s)...", lookup.RelayAddress.c_str()));
    // Only the relay step uses the caller's timeoutSeconds; the two TCP steps use fixed constants.
    auto timeout = std::chrono::seconds(timeoutSeconds);
    if (auto c = routes.dialLegacy(ctx, lookup.RelayAddress, lookup.SyncKey, timeout); c) {
      // The relay route supplies its own label, unlike the TCP steps, which build theirs here.
      return std::move(*c);
    }
  }

  // 4. WebRTC through the TURN relay.
  if (controller.IsCancelled()) return status::ErrSyncCancelled;
  controller.SetDetail("Direct WAN unreachable. Connecting via Coturn Cloud Relay (" +
                       std::string(webrtcconn::kTurnRelayAddress) + ")...");
  // No timeout is passed to this attempt, and its error is the only one kept.
  auto c = routes.dialWebRTC(ctx, serverURL, lookup.SyncKey);
  if (c) return std::move(*c);

  // 5. A cancel while WebRTC waited ends as a cancel, not as the composite.
  if (controller.IsCancelled()) return status::ErrSyncCancelled;
  // The text names both addresses with the same port even when a step was skipped because its
  // address was empty.
  return Error::Wrap(text::Format("unable to reach host on LAN (%s:%lld), Public IP (%s:%lld), "
                                  "or Coturn Relay: ",
                                  lookup.HostLanIP.c_str(), port, lookup.HostPublicIP.c_str(),
                                  port),
                     c.error());
}

}  // namespace nimbrel::push
