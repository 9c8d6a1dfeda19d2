// The coordination server client against real HTTPS servers on loopback: the
// scripted reply server (in-process) and the nimbrel-devserver program.
#include "twserver/twserver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/json.h"
#include "test_support.h"
#include "twserver/http_client.h"

namespace nimbrel::twserver {
namespace {

using testing::DevServer;
using testing::ReplyServer;
using testing::TestCerts;
using std::chrono::seconds;

TestCerts* g_certs = nullptr;
ReplyServer* g_replies = nullptr;
DevServer* g_dev = nullptr;

class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    g_certs = new TestCerts();
    // Trust the test CA the way OpenSSL programs are told to; read when the
    // shared client is first used.
    setenv("SSL_CERT_FILE", g_certs->ca.c_str(), 1);
    g_replies = new ReplyServer(*g_certs);
    g_dev = new DevServer(*g_certs);
  }
  void TearDown() override {
    delete g_dev;
    delete g_replies;
    delete g_certs;
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Servers);

std::string url(const std::string& path) { return g_replies->URL(path); }

std::string errorText(const Status& s) { return s ? "<no error>" : s.error().Message(); }
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "<no error>" : r.error().Message();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Sends raw JSON through the shared client (the Host's side of the devserver).
json::Value hostCall(const std::string& serverURL, const json::Value& body, int* status = nullptr) {
  HttpStage stage;
  auto r = SharedHttpClient().Post(
      {serverURL, {{"Content-Type", "application/json"}}, json::Compact(body)}, &stage);
  EXPECT_TRUE(r.ok()) << errorText(r);
  if (!r) return json::Value();
  if (status != nullptr) *status = r->status;
  auto v = json::Parse(r->body);
  return v ? *v : json::Value();
}

json::Value registration(const std::string& key, const std::string& token) {
  return json::Value{{"action", "host_register"},   {"sync_key", key},
                     {"host_token", token},          {"host_lan_ip", "192.168.1.20"},
                     {"host_public_ip", "203.0.113.7"}, {"host_port", 7420},
                     {"relay_address", g_dev->relayAddress}, {"target_folder_name", "Backup"}};
}

// Catches members out of ascending order, unescaped <>&, a wrong header, a
// query or path changed, or HTTP/2 negotiated.
TEST(TwServerRequest, BodiesHeadersAndTargetAreExact) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> call;
    std::string body;
  };
  const std::string offer = R"({"type":"offer","sdp":"v=0"})";
  std::vector<Case> cases = {
      {"lookup", [](const std::string& u) { return LookupHost(u, "k<>&").ok(); },
       R"({"action":"lookup_host","sync_key":"k\u003c\u003e\u0026"})"},
      {"batch", [](const std::string& u) { return CheckBatchStatus(u, {"b", "a"}).ok(); },
       R"({"action":"batch_status","sync_keys":["b","a"]})"},
      {"offer", [&](const std::string& u) { return SignalPostOffer(u, "K", "r1", offer).ok(); },
       R"({"action":"signal_post_offer","offer":"{\"type\":\"offer\",\"sdp\":\"v=0\"}","request_id":"r1","sync_key":"K"})"},
      {"poll", [](const std::string& u) { return SignalPollAnswer(u, "K", "r1").ok(); },
       R"({"action":"signal_poll_answer","request_id":"r1","sync_key":"K"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call(url("/echo?x=1")));
    auto seen = LookupHost(url("/last"), "");
    ASSERT_TRUE(seen.ok()) << errorText(seen);
    EXPECT_EQ(seen->SyncKey, c.body);
    EXPECT_EQ(seen->SecondsSinceSeen, static_cast<std::int64_t>(c.body.size()));
    EXPECT_EQ(seen->HostLanIP, "application/json");
    EXPECT_EQ(seen->HostPublicIP, "Tarnwell-Nimbrel/1.0");
    EXPECT_EQ(seen->RelayAddress, "HTTP/1.1");
    EXPECT_EQ(seen->TargetFolderName, "/echo?x=1");
  }
}

// Catches a wrong reply rule: error replies, plain-text errors, empty bodies,
// undecodable bodies and ok=false texts.
TEST(TwServerReplies, ErrorRows) {
  struct Case {
    const char* path;
    std::string exact;   // whole error text, when set
    std::string prefix;  // otherwise its beginning
  };
  std::vector<Case> cases = {
      {"/e500-both", "The server broke.", ""},
      {"/e500-error", "boom", ""},
      {"/e404-text", "server returned error 404: page not found", ""},
      {"/e400-blank", R"(server returned error 400: {"error":"","message":""})", ""},
      {"/e503-empty", "", "invalid server JSON response: "},
      {"/not-json", "", "invalid server JSON response: "},
      {"/bad-type", "", "invalid server JSON response: "},
      {"/ok-false-empty", "", ""},
      {"/ok-false-both", "m", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = LookupHost(url(c.path), "k");
    ASSERT_FALSE(r.ok());
    if (!c.prefix.empty()) {
      EXPECT_TRUE(startsWith(r.error().Message(), c.prefix)) << r.error().Message();
      EXPECT_GT(r.error().Message().size(), c.prefix.size()) << "the reader's own text is missing";
    } else {
      EXPECT_EQ(r.error().Message(), c.exact);
    }
  }
}

// Catches the other actions preferring "message" or ignoring ok=false.
TEST(TwServerReplies, OkFalseUsesErrorOutsideLookup) {
  EXPECT_EQ(errorText(CheckBatchStatus(url("/ok-false-both"), {"a"})), "e");
  EXPECT_EQ(errorText(SignalPostOffer(url("/ok-false-both"), "a", "r", "{}")), "e");
  auto poll = SignalPollAnswer(url("/ok-false-both"), "a", "r");
  EXPECT_EQ(errorText(poll), "e");
}

// Catches a missing or null "statuses" turned into an error, keys changed,
// or case-sensitive member names.
TEST(TwServerReplies, BatchStatuses) {
  for (const char* path : {"/batch-nostatuses", "/batch-null"}) {
    SCOPED_TRACE(path);
    auto r = CheckBatchStatus(url(path), {"a"});
    ASSERT_TRUE(r.ok()) << errorText(r);
    EXPECT_TRUE(r->empty());
  }
  auto r = CheckBatchStatus(url("/batch"), {"Key-A", "b"});
  ASSERT_TRUE(r.ok()) << errorText(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE(r->at("Key-A").IsOnline);
  EXPECT_EQ(r->at("Key-A").SecondsSinceSeen, 3);
  EXPECT_EQ(r->at("b").Status, "offline");
  EXPECT_FALSE(r->at("b").IsOnline);
}

// Catches an empty answer with has_answer=true being altered or refused.
TEST(TwServerReplies, PollReturnsAnswerAsReceived) {
  auto empty = SignalPollAnswer(url("/poll-empty-answer"), "a", "r");
  ASSERT_TRUE(empty.ok()) << errorText(empty);
  EXPECT_TRUE(empty->HasAnswer);
  EXPECT_EQ(empty->Answer, "");
  auto full = SignalPollAnswer(url("/poll-answer"), "a", "r");
  ASSERT_TRUE(full.ok()) << errorText(full);
  EXPECT_EQ(full->Answer, R"({"type":"answer"})");
}

// Records requests instead of sending them.
class RecordingClient : public HttpClient {
 public:
  Result<HttpResponse> Post(const HttpRequest& request, HttpStage*) override {
    urls.push_back(request.url);
    return HttpResponse{200, R"({"ok":true})"};
  }
  std::vector<std::string> urls;
};

// Catches an empty batch reaching the server, and an empty URL not replaced
// by the built-in one (which a test must never contact).
TEST(TwServerRequest, EmptyBatchAndDefaultURL) {
  RecordingClient rec;
  ScopedHttpClientOverride use(&rec);
  auto none = CheckBatchStatus("https://localhost:1/", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(rec.urls.empty());

  ASSERT_TRUE(LookupHost("", "k").ok());
  ASSERT_EQ(rec.urls.size(), 1u);
  EXPECT_EQ(rec.urls[0], kDefaultServerURL);
}

// Catches a missing overall time limit (before the reply's head and while
// reading the body), and a time-out reported under the wrong phrase.
TEST(TwServerLimits, TenSecondsPerRequest) {
  using Clock = std::chrono::steady_clock;
  auto timed = [](const std::string& u) {
    return std::async(std::launch::async, [u] {
      auto start = Clock::now();
      auto r = LookupHost(u, "k");
      return std::make_pair(errorText(r), Clock::now() - start);
    });
  };
  auto head = timed(url("/slow"));
  auto body = timed(url("/slow-body"));
  for (auto* f : {&head, &body}) ASSERT_EQ(f->wait_for(seconds(30)), std::future_status::ready);
  auto [headErr, headTook] = head.get();
  auto [bodyErr, bodyTook] = body.get();
  EXPECT_TRUE(startsWith(headErr, "server request failed: ")) << headErr;
  EXPECT_TRUE(startsWith(bodyErr, "failed to read response: ")) << bodyErr;
  for (auto took : {headTook, bodyTook}) {
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, seconds(12));
  }
}

// Catches an unbounded reply body (a server could exhaust memory).
TEST(TwServerLimits, ReplyBodyIsBounded) {
  auto r = LookupHost(url("/huge"), "k");
  EXPECT_EQ(errorText(r), "failed to read response: response body larger than 16777216 bytes");
}

// Catches an unparsable URL wrapped as a transport failure, and a refused
// connection not wrapped.
TEST(TwServerRequest, BadURLAndNoServer) {
  auto bad = LookupHost("://no-scheme", "k");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(startsWith(bad.error().Message(), "server request failed")) << bad.error().Message();
  auto refused = LookupHost("https://127.0.0.1:1/syncconn/", "k");
  EXPECT_TRUE(startsWith(errorText(refused), "server request failed: ")) << errorText(refused);
}

// Catches proxy settings of the environment being honoured.
TEST(TwServerTransport, IgnoresProxyEnvironment) {
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, "http://127.0.0.1:1", 1);
  auto r = LookupHost(url("/echo"), "k");
  for (const char* v : vars) unsetenv(v);
  EXPECT_TRUE(r.ok()) << errorText(r);
}

// Catches a new connection per request.
TEST(TwServerTransport, ReusesConnections) {
  auto a = LookupHost(url("/echo"), "k");
  auto b = LookupHost(url("/echo"), "k");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->HostPort, b->HostPort) << "the second request came from another client port";
}

// Catches a POST redirect dropping the body.
TEST(TwServerTransport, FollowsRedirectWithBody) {
  auto r = LookupHost(url("/redirect"), "k");
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r->TargetFolderName, "/echo?redirected=1");
  EXPECT_EQ(r->SyncKey, R"({"action":"lookup_host","sync_key":"k"})");
}

// Catches certificate checks switched off: an untrusted CA and a name the
// certificate does not carry must both fail.
TEST(TwServerTransport, VerifiesCertificate) {
  {
    // A client that trusts only the system's roots.
    setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    auto client = NewHttpClient({});
    setenv("SSL_CERT_FILE", g_certs->ca.c_str(), 1);
    HttpStage stage;
    auto r = client->Post({url("/echo"), {}, "{}"}, &stage);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(stage, HttpStage::kSend);
  }
  ReplyServer other(*g_certs, "127.0.0.2");
  auto r = LookupHost("https://127.0.0.2:" + std::to_string(other.port) + "/echo", "k");
  EXPECT_TRUE(startsWith(errorText(r), "server request failed: ")) << errorText(r);
}

// Catches shared state between concurrent requests (the refresh thread and
// the push worker use the client at once).
TEST(TwServerTransport, ConcurrentRequests) {
  std::vector<std::future<std::string>> results;
  for (int t = 0; t < 8; ++t) {
    results.push_back(std::async(std::launch::async, [t] {
      for (int i = 0; i < 5; ++i) {
        std::string key = "key-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = LookupHost(url("/echo"), key);
        if (!r) return r.error().Message();
        if (r->SyncKey != R"({"action":"lookup_host","sync_key":")" + key + "\"}") return std::string("crossed reply");
      }
      return std::string();
    }));
  }
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), "");
  }
}

// Catches a broken round trip with the real development server: register,
// look up, batch, offer and answer.
TEST(TwServerDevServer, RoundTrip) {
  const std::string token = "0123456789abcdef-token";
  auto reg = hostCall(g_dev->URL(), registration("Key-One", token));
  ASSERT_EQ(reg.value("ok", false), true) << reg.dump();

  auto host = LookupHost(g_dev->URL(), " key-one ");
  ASSERT_TRUE(host.ok()) << errorText(host);
  EXPECT_EQ(host->SyncKey, "Key-One");
  EXPECT_EQ(host->HostLanIP, "192.168.1.20");
  EXPECT_EQ(host->HostPublicIP, "203.0.113.7");
  EXPECT_EQ(host->HostPort, 7420);
  EXPECT_EQ(host->RelayAddress, g_dev->relayAddress);
  EXPECT_EQ(host->TargetFolderName, "Backup");
  EXPECT_TRUE(host->IsOnline);

  EXPECT_EQ(errorText(LookupHost(g_dev->URL(), "nobody")), "No Host is registered under this sync key.");

  auto batch = CheckBatchStatus(g_dev->URL(), {"Key-One", "nobody"});
  ASSERT_TRUE(batch.ok()) << errorText(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_TRUE(batch->at("Key-One").IsOnline);

  const std::string id = "abcdefghijklmnopqrstuvwx";
  ASSERT_TRUE(SignalPostOffer(g_dev->URL(), "Key-One", id, R"({"type":"offer"})").ok());
  auto waiting = SignalPollAnswer(g_dev->URL(), "Key-One", id);
  ASSERT_TRUE(waiting.ok()) << errorText(waiting);
  EXPECT_FALSE(waiting->HasAnswer);

  auto offers = hostCall(g_dev->URL(), {{"action", "host_poll_offers"}, {"sync_key", "Key-One"}, {"host_token", token}});
  ASSERT_EQ(offers["offers"].size(), 1u) << offers.dump();
  EXPECT_EQ(offers["offers"][0]["request_id"], id);
  EXPECT_EQ(offers["offers"][0]["offer"], R"({"type":"offer"})");
  auto posted = hostCall(g_dev->URL(), {{"action", "host_post_answer"}, {"sync_key", "Key-One"},
                                        {"host_token", token}, {"request_id", id},
                                        {"answer", R"({"type":"answer"})"}});
  ASSERT_EQ(posted.value("ok", false), true) << posted.dump();

  auto answered = SignalPollAnswer(g_dev->URL(), "Key-One", id);
  ASSERT_TRUE(answered.ok()) << errorText(answered);
  EXPECT_TRUE(answered->HasAnswer);
  EXPECT_EQ(answered->Answer, R"({"type":"answer"})");

  EXPECT_EQ(errorText(SignalPostOffer(g_dev->URL(), "nobody", id, "{}")),
            "No Host is registered under this sync key.");
}

}  // namespace
}  // namespace nimbrel::twserver
