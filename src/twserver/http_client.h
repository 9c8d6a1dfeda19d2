// The HTTP client behind the coordination server actions: one small interface
// with a libcurl adapter (Linux) and a WinHTTP adapter (Windows).
//
// Both adapters: POST only, HTTP/1.1, no proxy whatever the environment says,
// the server certificate verified against the system's trusted roots (on
// Linux SSL_CERT_FILE / SSL_CERT_DIR replace the default file / directory, as
// in OpenSSL programs) and the URL's host name, redirects followed (at most
// 10), connections kept for reuse, one overall time limit per request that
// covers connecting, the handshake, redirects and the whole body, and a bound
// on the size of the reply body.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nimbrel::twserver {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // "User-Agent" included
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Where a failed request stopped; the caller words the error accordingly.
enum class HttpStage {
  kBuild,  // the request could not be built (bad URL ...)
  kSend,   // no reply: connection, TLS, time limit before the reply's head
  kRead,   // the reply's head arrived but its body could not be read whole
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{10000};
  std::size_t maxBodyBytes = 16u << 20;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one POST. Safe to call from several threads at once. On failure
  // `*stage` says where it failed.
  virtual Result<HttpResponse> Post(const HttpRequest& request, HttpStage* stage) = 0;
};

// A new client of the platform's kind.
std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options);

// The process-wide client used by every action (created on first use, never
// destroyed).
HttpClient& SharedHttpClient();

// Replaces the shared client for the lifetime of the object; for tests that
// must not reach the network (the built-in server URL). Not thread-safe
// against requests in flight.
class ScopedHttpClientOverride {
 public:
  explicit ScopedHttpClientOverride(HttpClient* client);
  ~ScopedHttpClientOverride();
  ScopedHttpClientOverride(const ScopedHttpClientOverride&) = delete;
  ScopedHttpClientOverride& operator=(const ScopedHttpClientOverride&) = delete;

 private:
  HttpClient* previous_;
};

// Text for a reply body over the bound, shared by both adapters.
std::string BodyTooLargeText(std::size_t limit);

}  // namespace nimbrel::twserver
