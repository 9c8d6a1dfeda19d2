// libcurl adapter of the HTTP client.
//
// libcurl does not support one connection cache used by several threads at
// once, so the client keeps a pool of easy handles, each with its own open
// connections: a request takes an idle handle (or a new one), resets its
// options and returns it afterwards, so the next request reuses its
// connection. DNS and TLS session caches are shared between the handles
// through a CURLSH under per-kind locks.
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "twserver/http_client.h"

namespace nimbrel::twserver {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Per-request receive state.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool tooLarge = false;
  bool headDone = false;  // the head of the final (not redirected) reply arrived
  bool sawLocation = false;  // the reply being received names a redirect
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->headDone = true;
  if (t->body.size() + len > t->limit) {
    t->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  auto startsWithFold = [&](std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (startsWithFold("http/")) {
    t->sawLocation = false;  // the status line of a new reply
  } else if (startsWithFold("location:")) {
    t->sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    bool informational = code < 200;
    bool redirected = code >= 300 && code < 400 && t->sawLocation;
    if (!informational && !redirected) t->headDone = true;
  }
  return len;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpClientOptions& options) : options_(options) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') caFile_ = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') caDir_ = d;
    share_.reset(curl_share_init());
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlHttpClient::lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlock);
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  Result<HttpResponse> Post(const HttpRequest& request, HttpStage* stage) override {
    *stage = HttpStage::kBuild;
    UrlHandle url(curl_url());
    if (!url) return Error::New("out of memory");
    if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0)) {
      return Error::New("parse \"" + request.url + "\": " + curl_url_strerror(uc));
    }
    EasyHandle easy = takeHandle();
    if (!easy) return Error::New("out of memory");
    CURL* h = easy.get();
    // Back to the pool on every way out, with its connection kept open.
    struct Return {
      CurlHttpClient* self;
      EasyHandle* easy;
      ~Return() { self->giveBack(std::move(*easy)); }
    } giveBackOnExit{this, &easy};

    Slist headers;
    for (const auto& [name, value] : request.headers) {
      if (name == "User-Agent") continue;  // set through CURLOPT_USERAGENT
      curl_slist* next = curl_slist_append(headers.get(), (name + ": " + value).c_str());
      if (next == nullptr) return Error::New("out of memory");
      headers.release();
      headers.reset(next);
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
      headers.release();
      headers.reset(next);
    }

    Transfer t;
    t.easy = h;
    t.limit = options_.maxBodyBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    // Ignore http_proxy, https_proxy, ALL_PROXY and friends.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    for (const auto& [name, value] : request.headers) {
      if (name == "User-Agent") curl_easy_setopt(h, CURLOPT_USERAGENT, value.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      *stage = t.headDone ? HttpStage::kRead : HttpStage::kSend;
      if (t.tooLarge) return Error::New(BodyTooLargeText(t.limit));
      std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return Error::New(detail);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return HttpResponse{static_cast<int>(code), std::move(t.body)};
  }

 private:
  EasyHandle takeHandle() {
    {
      std::lock_guard<std::mutex> lock(poolMu_);
      if (!idle_.empty()) {
        EasyHandle h = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(h.get());  // keeps its connections and caches
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }
  void giveBack(EasyHandle h) {
    if (!h) return;
    // Clear pointers into this request's stack before the handle idles.
    curl_easy_reset(h.get());
    std::lock_guard<std::mutex> lock(poolMu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHttpClient*>(user)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlHttpClient*>(user)->mutexFor(data).unlock();
  }
  std::mutex& mutexFor(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return locks_[i < locks_.size() ? i : 0];
  }

  const HttpClientOptions options_;
  std::string caFile_;  // from SSL_CERT_FILE, replaces the default bundle
  std::string caDir_;   // from SSL_CERT_DIR, replaces the default directory
  // One mutex per kind of shared data, taken and released by libcurl itself.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  ShareHandle share_;  // cleaned up before the locks go

  static constexpr std::size_t kMaxIdleHandles = 8;
  std::mutex poolMu_;
  std::vector<EasyHandle> idle_;  // guarded by poolMu_; destroyed before share_
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace nimbrel::twserver
