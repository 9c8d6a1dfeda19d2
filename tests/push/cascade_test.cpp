// The connection cascade over real sockets: which route wins, in which
// order the user is told, what the final error says, and how a cancel ends it.
// The whole program runs in a network namespace of its own (lo only), so the
// LAN discovery of the legacy step reaches nothing outside.
#include "push/cascade.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "push_test_support.h"
#include "transport/socket.h"

namespace nimbrel::push {
namespace {

using namespace std::chrono_literals;
using testing::RecordingView;

// A listener whose accept queue is full: connects to it hang.
struct BlackHole {
  transport::TcpListener listener = *transport::TcpListener::Listen("127.0.0.1:0", 0);
  std::vector<std::unique_ptr<Stream>> fillers;
  BlackHole() {
    for (int i = 0; i < 8; ++i) {
      auto c = transport::DialTcp(Context(), listener.Addr(), 300ms);
      if (!c) break;
      fillers.push_back(std::move(*c));
    }
  }
};

// A port with nothing listening.
std::string ClosedPort() {
  auto l = transport::TcpListener::Listen("127.0.0.1:0");
  std::string port = std::to_string(l->Port());
  l->Close();
  return port;
}

std::vector<std::string> Details(const RecordingView& v) { return v.Of("detail"); }

// One row per shape of the look-up reply: which route wins, the details
// shown in order, and the final error when none does.
TEST(CascadeTest, RoutesInOrder) {
  auto open = transport::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(open.ok());
  const std::string openPort = std::to_string(open->Port());
  const std::string closed = ClosedPort();
  const std::string webrtcDetail =
      "Direct WAN unreachable. Connecting via Coturn Cloud Relay (192.0.2.34:3478)...";

  struct Row {
    const char* name;
    std::string lan, pub, port;
    std::string wantLabel;  // empty: the cascade fails
    std::vector<std::string> wantDetails;
    std::string wantError;
  };
  const std::vector<Row> rows = {
      {"lan wins", "127.0.0.1", "127.0.0.1", openPort, "Direct LAN (127.0.0.1:" + openPort + ")",
       {"Testing local LAN connection (127.0.0.1:" + openPort + ")..."}, ""},
      {"public after a dead lan", "127.0.0.2", "127.0.0.1", openPort,
       "Public Internet (127.0.0.1:" + openPort + ")",
       {"Testing local LAN connection (127.0.0.2:" + openPort + ")...",
        "Testing direct WAN connection (127.0.0.1:" + openPort + ")..."},
       ""},
      {"ipv6 joined without brackets fails over", "::1", "127.0.0.1", openPort,
       "Public Internet (127.0.0.1:" + openPort + ")",
       {"Testing local LAN connection (::1:" + openPort + ")...",
        "Testing direct WAN connection (127.0.0.1:" + openPort + ")..."},
       ""},
      {"nothing given goes straight to webrtc", "", "", "0", "", {webrtcDetail},
       "unable to reach host on LAN (:0), Public IP (:0), or Coturn Relay: WebRTC route is not "
       "available in this build"},
      {"only public, dead", "", "127.0.0.1", closed, "",
       {"Testing direct WAN connection (127.0.0.1:" + closed + ")...", webrtcDetail},
       "unable to reach host on LAN (:" + closed + "), Public IP (127.0.0.1:" + closed +
           "), or Coturn Relay: WebRTC route is not available in this build"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto view = std::make_shared<RecordingView>();
    status::SyncStatusController c(view);
    twserver::HostLookupResponse lookup;
    lookup.HostLanIP = row.lan;
    lookup.HostPublicIP = row.pub;
    lookup.HostPort = std::stoll(row.port);
    auto r = connectToHost(Context(), c, "https://localhost:1/syncconn/", lookup, 1);
    EXPECT_EQ(Details(*view), row.wantDetails);
    if (row.wantLabel.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), row.wantError);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->label, row.wantLabel);
      EXPECT_NE(r->stream, nullptr);
    }
  }
}

// The legacy step reaches a Host waiting in its relay room when no direct
// address is known; LAN discovery finds nothing first (no Host answers here).
TEST(CascadeTest, LegacyRelayRoute) {
  testing::World world;
  const std::string key = "CASCADE-RELAY";
  testing::RegisteredHost host(world, key, {}, "", world.server->relayAddress);
  // Give the Host time to join its room; the client's join pairs with it.
  std::this_thread::sleep_for(300ms);
  auto view = std::make_shared<RecordingView>();
  status::SyncStatusController c(view);
  twserver::HostLookupResponse lookup;
  lookup.RelayAddress = world.server->relayAddress;
  lookup.SyncKey = key;
  lookup.HostPort = 1;
  auto r = connectToHost(Context(), c, world.server->URL(), lookup, 3);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->label, "relay (" + world.server->relayAddress + ")");
  EXPECT_EQ(Details(*view),
            std::vector<std::string>{"Testing legacy relay (" + world.server->relayAddress + ")..."});
}

// Catches a cancel during the LAN dial that is reported as a failure or that
// lets the cascade try the next routes.
TEST(CascadeTest, CancelDuringLanDial) {
  BlackHole hole;
  auto view = std::make_shared<RecordingView>();
  status::SyncStatusController c(view);
  Context ctx;
  c.SetCancelHook([ctx] { ctx.Cancel(); });
  twserver::HostLookupResponse lookup;
  lookup.HostLanIP = "127.0.0.1";
  lookup.HostPublicIP = "127.0.0.1";
  lookup.HostPort = hole.listener.Port();
  auto fut = std::async(std::launch::async, [&] {
    return connectToHost(ctx, c, "https://localhost:1/syncconn/", lookup, 1);
  });
  std::this_thread::sleep_for(200ms);
  auto cancelledAt = std::chrono::steady_clock::now();
  c.Cancel();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(status::ErrSyncCancelled)) << r.error().Message();
  // No further route was tried after the cancel.
  for (const auto& d : Details(*view)) EXPECT_EQ(d.find("Testing direct WAN"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::push
