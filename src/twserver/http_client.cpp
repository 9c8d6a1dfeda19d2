#include "twserver/http_client.h"

#include <atomic>

#include <string>

namespace nimbrel::twserver {
namespace {

std::atomic<HttpClient*> g_override{nullptr};

}  // namespace

HttpClient& SharedHttpClient() {
  if (HttpClient* o = g_override.load()) return *o;
  // Never destroyed: a request may still run on another thread at exit.
  static HttpClient* const shared = NewHttpClient(HttpClientOptions{}).release();
  return *shared;
}

ScopedHttpClientOverride::ScopedHttpClientOverride(HttpClient* client)
    : previous_(g_override.exchange(client)) {}

ScopedHttpClientOverride::~ScopedHttpClientOverride() { g_override.store(previous_); }

std::string BodyTooLargeText(std::size_t limit) {
  return "response body larger than " + std::to_string(limit) + " bytes";
}

}  // namespace nimbrel::twserver
