// nimbrel-devserver as a program: the Host's side of the coordination API
// and the legacy relay, over real sockets on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>

#include "base/json.h"
#include "test_support.h"
#include "twserver/http_client.h"
#include "twserver/twserver.h"

namespace nimbrel::twserver {
namespace {

using namespace std::chrono_literals;
using testing::DevServer;
using testing::TcpConn;
using testing::TestCerts;

TestCerts* g_certs = nullptr;

class Certs : public ::testing::Environment {
 public:
  void SetUp() override {
    g_certs = new TestCerts();
    setenv("SSL_CERT_FILE", g_certs->ca.c_str(), 1);
  }
  void TearDown() override { delete g_certs; }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Certs);

struct Reply {
  int status = 0;
  json::Value body;
};

Reply call(const DevServer& dev, const json::Value& request) {
  HttpStage stage;
  auto r = SharedHttpClient().Post({dev.URL(), {{"Content-Type", "application/json"}}, json::Compact(request)},
                                   &stage);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().Message());
  if (!r) return {};
  auto v = json::Parse(r->body);
  return {r->status, v ? *v : json::Value()};
}

json::Value reg(const std::string& key, const std::string& token) {
  return {{"action", "host_register"}, {"sync_key", key}, {"host_token", token}, {"host_port", 7420}};
}

const std::string kToken = "first-host-token-0001";

// Catches a sync key taken over by a second Host, or Host actions accepted
// without the registering Host's token.
TEST(DevServerHosts, TokenBindsSyncKey) {
  DevServer dev(*g_certs);
  ASSERT_EQ(call(dev, reg("K1", kToken)).status, 200);
  ASSERT_EQ(call(dev, reg("k1", kToken)).status, 200) << "a refresh with the same token";

  struct Case {
    const char* name;
    json::Value request;
  };
  std::vector<Case> cases = {
      {"register", reg("K1", "someone-else-token-99")},
      {"poll", {{"action", "host_poll_offers"}, {"sync_key", "K1"}, {"host_token", "wrong-token-000000"}}},
      {"answer", {{"action", "host_post_answer"}, {"sync_key", "K1"}, {"host_token", ""},
                  {"request_id", "r"}, {"answer", "{}"}}},
      {"unregister", {{"action", "host_unregister"}, {"sync_key", "K1"}, {"host_token", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(dev, c.request);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.value("error", ""), "forbidden");
  }
  EXPECT_EQ(call(dev, reg("K2", "short")).status, 400) << "tokens under 16 bytes are refused";
  auto host = LookupHost(dev.URL(), "K1");
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host->HostPublicIP, "127.0.0.1") << "no public address given: the request's source";
}

// Catches unbounded storage: too many offers, oversized offers and batches,
// and offers handed to the Host more than once.
TEST(DevServerHosts, OffersAreBoundedAndDeliveredOnce) {
  DevServer dev(*g_certs);
  ASSERT_EQ(call(dev, reg("K", kToken)).status, 200);
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(SignalPostOffer(dev.URL(), "K", "req-" + std::to_string(i), "{}").ok());
  }
  EXPECT_EQ(SignalPostOffer(dev.URL(), "K", "req-32", "{}").error().Message(),
            "Too many offers wait for this Host.");
  EXPECT_FALSE(SignalPostOffer(dev.URL(), "K", "big", std::string(65 * 1024, 'x')).ok());
  std::vector<std::string> many(1001, "K");
  EXPECT_FALSE(CheckBatchStatus(dev.URL(), many).ok());

  json::Value poll = {{"action", "host_poll_offers"}, {"sync_key", "K"}, {"host_token", kToken}};
  EXPECT_EQ(call(dev, poll).body["offers"].size(), 32u);
  EXPECT_EQ(call(dev, poll).body["offers"].size(), 0u);
}

// Catches a Host shown online after its refresh window has passed.
TEST(DevServerHosts, OnlineWindowExpires) {
  DevServer dev(*g_certs, {"--online-window", "1"});
  ASSERT_EQ(call(dev, reg("K", kToken)).status, 200);
  auto first = CheckBatchStatus(dev.URL(), {"K"});
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->at("K").IsOnline);
  // Bounded wait for the window to pass (it is counted in whole seconds).
  bool offline = false;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !offline && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    auto r = LookupHost(dev.URL(), "K");
    ASSERT_TRUE(r.ok());
    offline = !r->IsOnline;
  }
  EXPECT_TRUE(offline);
}

// Catches malformed requests answered as successes.
TEST(DevServerHosts, BadRequests) {
  DevServer dev(*g_certs);
  auto unknown = call(dev, {{"action", "fly"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body.value("message", ""), "Unknown action \"fly\".");
  EXPECT_EQ(call(dev, {{"action", "lookup_host"}, {"sync_key", 5}}).status, 400);
  EXPECT_EQ(call(dev, json::Value::array()).status, 400);
}

// Catches a relay that does not pair a client and a Host, corrupts bytes,
// or loses a half close.
TEST(DevServerRelay, PairsAndPipes) {
  DevServer dev(*g_certs);
  TcpConn host(dev.relayAddress);
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.Send("NIMBRL_RELAY_JOIN host abc\n"));
  TcpConn client(dev.relayAddress);
  ASSERT_TRUE(client.ok());
  // The client's line: empty fourth field, so a space before the line feed.
  std::string line = "NIMBRL_RELAY_JOIN client abc \n";
  ASSERT_EQ(line.size(), 30u);
  ASSERT_TRUE(client.Send(line));
  EXPECT_EQ(client.ReadLine(5s), "OK\n");
  EXPECT_EQ(host.ReadLine(5s), "OK\n");

  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto sent = std::async(std::launch::async, [&] { return client.Send(big); });
  EXPECT_EQ(host.ReadN(big.size(), 10s), big);
  EXPECT_TRUE(sent.get());
  ASSERT_TRUE(host.Send("reply"));
  EXPECT_EQ(client.ReadN(5, 5s), "reply");
  client.ShutdownWrite();
  EXPECT_TRUE(host.WaitClosed(5s)) << "the client's end of stream reaches the Host";
  ASSERT_TRUE(host.Send("after"));
  EXPECT_EQ(client.ReadN(5, 5s), "after") << "the other direction stays open";
}

// Catches bad join lines accepted, or refused without a reason.
TEST(DevServerRelay, RefusesBadJoins) {
  DevServer dev(*g_certs);
  struct Case {
    std::string line;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"HELLO client abc \n", "ERR unknown command\n"},
      {"NIMBRL_RELAY_JOIN boss abc \n", "ERR unknown role\n"},
      {"NIMBRL_RELAY_JOIN client\n", "ERR malformed join line\n"},
      {"NIMBRL_RELAY_JOIN client  \n", "ERR empty room\n"},
      {"NIMBRL_RELAY_JOIN client a b c\n", "ERR malformed join line\n"},
      {std::string(2000, 'x'), "ERR join line too long\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    TcpConn conn(dev.relayAddress);
    ASSERT_TRUE(conn.Send(c.line));
    EXPECT_EQ(conn.ReadLine(5s), c.reply);
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
  // Two clients in one room: whichever the relay sees second is refused,
  // the other keeps waiting.
  TcpConn a(dev.relayAddress), b(dev.relayAddress);
  ASSERT_TRUE(a.Send("NIMBRL_RELAY_JOIN client room \n"));
  ASSERT_TRUE(b.Send("NIMBRL_RELAY_JOIN client room \n"));
  auto ra = std::async(std::launch::async, [&] { return a.ReadLine(2s); });
  auto rb = std::async(std::launch::async, [&] { return b.ReadLine(2s); });
  std::multiset<std::string> replies = {ra.get(), rb.get()};
  EXPECT_EQ(replies, (std::multiset<std::string>{"", "ERR room already has a waiting client\n"}));
}

// Catches a lone side waiting for ever, and a silent connection holding a
// thread for ever.
TEST(DevServerRelay, TimesOutLoneSides) {
  DevServer dev(*g_certs, {"--relay-wait", "1", "--relay-line-timeout", "1"});
  TcpConn lone(dev.relayAddress);
  ASSERT_TRUE(lone.Send("NIMBRL_RELAY_JOIN host quiet \n"));
  EXPECT_EQ(lone.ReadLine(5s), "ERR no peer joined the room in time\n");
  TcpConn silent(dev.relayAddress);
  EXPECT_EQ(silent.ReadLine(5s), "ERR timed out waiting for the join line\n");
}

}  // namespace
}  // namespace nimbrel::twserver
