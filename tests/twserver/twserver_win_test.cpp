// The WinHTTP adapter under Wine against Linux HTTPS servers on loopback,
// started by run_win_test.sh: the scripted replies (NIMBREL_TW_REPLIES, a
// base URL) and nimbrel-devserver (NIMBREL_TW_DEVSERVER). The test CA comes
// as base64 DER in NIMBREL_TW_CA_B64 and is added to the "Root" store for
// the run.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/json.h"
#include "twserver/http_client.h"
#include "twserver/twserver.h"

namespace nimbrel::twserver {
namespace {

// An unset variable gives an empty string, so url() then yields the bare path.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Lets unique_ptr free the certificate context on every return path of TearDown.
struct CertContextDeleter {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
using CertContext = std::unique_ptr<const CERT_CONTEXT, CertContextDeleter>;

// Adds the test CA to the Root system store for the whole run, so that WinHTTP accepts the
// loopback servers' certificates, and removes that same certificate afterwards.
class TrustTestCA : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string b64 = env("NIMBREL_TW_CA_B64");
    ASSERT_FALSE(b64.empty()) << "run through run_win_test.sh";
    DWORD len = 0;
    // The first call, with a null buffer, only stores the decoded length in len; the second
    // decodes into der_. A length of 0 means the string ends at its null terminator.
    ASSERT_TRUE(CryptStringToBinaryA(b64.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &len, nullptr, nullptr));
    der_.resize(len);
    ASSERT_TRUE(CryptStringToBinaryA(b64.c_str(), 0, CRYPT_STRING_BASE64, der_.data(), &len, nullptr, nullptr));
    ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"Root", der_.data(), len))
        << "CertAddEncodedCertificateToSystemStore failed: " << GetLastError();
  }
  void TearDown() override {
    // der_ is empty when SetUp failed before decoding, so there is nothing of this run's to
    // remove.
    if (der_.empty()) return;
    // Rebuilds a context from the same DER bytes, so that CERT_FIND_EXISTING locates exactly the
    // copy that SetUp added.
    CertContext mine(CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                  static_cast<DWORD>(der_.size())));
    HCERTSTORE store = CertOpenSystemStoreW(0, L"Root");
    if (store == nullptr || !mine) return;
    if (const CERT_CONTEXT* found = CertFindCertificateInStore(
            store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine.get(), nullptr)) {
      CertDeleteCertificateFromStore(found);  // frees `found`
    }
    CertCloseStore(store, 0);
  }

 private:
  // The decoded CA, kept from SetUp for TearDown.
  std::vector<BYTE> der_;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new TrustTestCA);

std::string url(const std::string& path) { return env("NIMBREL_TW_REPLIES") + path; }

template <class R>
std::string errorText(const R& r) {
  return r ? "<no error>" : r.error().Message();
}
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Catches members out of order, unescaped <>&, wrong headers or target, or
// another protocol than HTTP/1.1.
TEST(WinHttpRequest, BodiesHeadersAndTargetAreExact) {
  // Each case pairs a request made against a given URL with the exact JSON body that request must
  // carry.
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> call;
    std::string body;
  };
  std::vector<Case> cases = {
      {"lookup", [](const std::string& u) { return LookupHost(u, "k<>&").ok(); },
       R"({"action":"lookup_host","sync_key":"k\u003c\u003e\u0026"})"},
      {"batch", [](const std::string& u) { return CheckBatchStatus(u, {"b", "a"}).ok(); },
       R"({"action":"batch_status","sync_keys":["b","a"]})"},
      {"offer", [](const std::string& u) { return SignalPostOffer(u, "K", "r1", "{\"t\":1}").ok(); },
       R"({"action":"signal_post_offer","offer":"{\"t\":1}","request_id":"r1","sync_key":"K"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /echo records this request; the following /last lookup replies with that record, even though
    // it becomes the newest request itself.
    ASSERT_TRUE(c.call(url("/echo?x=1")));
    auto seen = LookupHost(url("/last"), "");
    ASSERT_TRUE(seen.ok()) << errorText(seen);
    EXPECT_EQ(seen->SyncKey, c.body);
    // SecondsSinceSeen carries the Content-Length, so it must match the body's size in bytes.
    EXPECT_EQ(seen->SecondsSinceSeen, static_cast<std::int64_t>(c.body.size()));
    EXPECT_EQ(seen->HostLanIP, "application/json");
    EXPECT_EQ(seen->HostPublicIP, "Tarnwell-Nimbrel/1.0");
    EXPECT_EQ(seen->RelayAddress, "HTTP/1.1");
    EXPECT_EQ(seen->TargetFolderName, "/echo?x=1");
  }
}

// Catches a wrong reply rule in the Windows build.
TEST(WinHttpReplies, ErrorRows) {
  // When prefix is empty, exact is the whole expected message; otherwise only the start is
  // checked.
  struct Case {
    const char* path;
    std::string exact;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"/e500-both", "The server broke.", ""},
      {"/e500-error", "boom", ""},
      {"/e404-text", "server returned error 404: page not found", ""},
      {"/e503-empty", "", "invalid server JSON response: "},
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
      // The message must be longer than the prefix, so the reader's own error text follows it.
      EXPECT_GT(r.error().Message().size(), c.prefix.size());
    } else {
      EXPECT_EQ(r.error().Message(), c.exact);
    }
  }
  // The same reply whose "message" is "m" for a lookup must give "e" from its "error" member for
  // an offer.
  EXPECT_EQ(errorText(SignalPostOffer(url("/ok-false-both"), "a", "r", "{}")), "e");
  // A reply without "statuses" yields an empty map, not an error.
  auto batch = CheckBatchStatus(url("/batch-nostatuses"), {"a"});
  ASSERT_TRUE(batch.ok()) << errorText(batch);
  EXPECT_TRUE(batch->empty());
  auto poll = SignalPollAnswer(url("/poll-empty-answer"), "a", "r");
  ASSERT_TRUE(poll.ok()) << errorText(poll);
  EXPECT_TRUE(poll->HasAnswer);
  EXPECT_EQ(poll->Answer, "");
}

// Catches a missing overall limit (WinHTTP limits only single steps) before
// the reply's head and while reading the body.
TEST(WinHttpLimits, TenSecondsPerRequest) {
  using Clock = std::chrono::steady_clock;
  // Each lookup runs on its own thread and returns its error text with the elapsed time, so both
  // slow routes are timed in parallel.
  auto timed = [](const std::string& u) {
    return std::async(std::launch::async, [u] {
      auto start = Clock::now();
      auto r = LookupHost(u, "k");
      return std::make_pair(errorText(r), Clock::now() - start);
    });
  };
  auto head = timed(url("/slow"));
  auto body = timed(url("/slow-body"));
  // A hung request fails here after 40 seconds instead of blocking the run.
  for (auto* f : {&head, &body}) ASSERT_EQ(f->wait_for(std::chrono::seconds(40)), std::future_status::ready);
  auto [headErr, headTook] = head.get();
  auto [bodyErr, bodyTook] = body.get();
  EXPECT_TRUE(startsWith(headErr, "server request failed: ")) << headErr;
  EXPECT_TRUE(startsWith(bodyErr, "failed to read response: ")) << bodyErr;
  // The window of 9.5 to 12 seconds accepts the ten-second limit per request with some slack on
  // either side.
  for (auto took : {headTook, bodyTook}) {
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    EXPECT_LT(took, std::chrono::seconds(12));
  }
}

// Catches an unbounded reply body.
TEST(WinHttpLimits, ReplyBodyIsBounded) {
  EXPECT_EQ(errorText(LookupHost(url("/huge"), "k")),
            "failed to read response: response body larger than 16777216 bytes");
}

// Catches a POST redirect dropping the body, and a refused connection not
// reported as a transport failure.
TEST(WinHttpTransport, RedirectAndRefused) {
  auto r = LookupHost(url("/redirect"), "k");
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r->TargetFolderName, "/echo?redirected=1");
  EXPECT_EQ(r->SyncKey, R"({"action":"lookup_host","sync_key":"k"})");
  // Port 1 is expected to refuse, which must surface under the transport failure prefix.
  auto refused = LookupHost("https://localhost:1/syncconn/", "k");
  EXPECT_TRUE(startsWith(errorText(refused), "server request failed: ")) << errorText(refused);
}

// Catches shared per-request state in the adapter.
TEST(WinHttpTransport, ConcurrentRequests) {
  std::vector<std::future<std::string>> results;
  for (int t = 0; t < 4; ++t) {
    // Four threads make three lookups each, every one with a unique key, so a reply meant for
    // another request shows up as "crossed reply".
    results.push_back(std::async(std::launch::async, [t] {
      for (int i = 0; i < 3; ++i) {
        std::string key = "key-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = LookupHost(url("/echo"), key);
        if (!r) return r.error().Message();
        // The echoed SyncKey is the request body, so it must be the body built from this thread's
        // own key.
        if (r->SyncKey != R"({"action":"lookup_host","sync_key":")" + key + "\"}") {
          return std::string("crossed reply");
        }
      }
      return std::string();
    }));
  }
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), "");
  }
}

// Catches a broken round trip with the development server.
TEST(WinHttpDevServer, RoundTrip) {
  const std::string dev = env("NIMBREL_TW_DEVSERVER");
  const std::string token = "windows-test-token-01";
  // Registers a Host the way the Host side does, as raw JSON through the shared client.
  json::Value reg = {{"action", "host_register"}, {"sync_key", "WinKey"}, {"host_token", token},
                     {"host_lan_ip", "10.0.0.9"}, {"host_port", 7420}};
  HttpStage stage;
  auto posted = SharedHttpClient().Post({dev, {{"Content-Type", "application/json"}}, json::Compact(reg)}, &stage);
  ASSERT_TRUE(posted.ok()) << errorText(posted);
  ASSERT_EQ(posted->status, 200) << posted->body;

  // The lookup key differs in case from the registered one; the reply must carry the registered
  // spelling.
  auto host = LookupHost(dev, "winkey");
  ASSERT_TRUE(host.ok()) << errorText(host);
  EXPECT_EQ(host->SyncKey, "WinKey");
  EXPECT_EQ(host->HostLanIP, "10.0.0.9");
  EXPECT_EQ(host->HostPort, 7420);
  EXPECT_TRUE(host->IsOnline);
  EXPECT_EQ(errorText(LookupHost(dev, "nobody")), "No Host is registered under this sync key.");

  // The unknown key is left out of the statuses, so only WinKey remains.
  auto batch = CheckBatchStatus(dev, {"WinKey", "nobody"});
  ASSERT_TRUE(batch.ok()) << errorText(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_TRUE(batch->at("WinKey").IsOnline);

  ASSERT_TRUE(SignalPostOffer(dev, "WinKey", "abcdefghijklmnopqrstuvwx", "{}").ok());
  // No Host has answered the offer yet, so the poll succeeds without an answer.
  auto poll = SignalPollAnswer(dev, "WinKey", "abcdefghijklmnopqrstuvwx");
  ASSERT_TRUE(poll.ok()) << errorText(poll);
  EXPECT_FALSE(poll->HasAnswer);
}

}  // namespace
}  // namespace nimbrel::twserver
