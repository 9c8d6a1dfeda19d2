// WinHTTP adapter of the HTTP client.
//
// One WinHTTP session serves the process: it pools connections per server
// and is safe for concurrent use; each request opens its own connection and
// request handles. WinHTTP has time limits per step only, so every step gets
// the time left of the request's overall limit.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/unique_handle.h"
#include "base/win/system_error.h"
#include "twserver/http_client.h"

namespace nimbrel::twserver {
namespace {

// A WinHTTP session, connection or request handle.
struct InternetTraits {
  // Null marks an empty handle; Close reports 0 on success and the thread's last error code on
  // failure.
  static HINTERNET Invalid() noexcept { return nullptr; }
  static DWORD Close(HINTERNET h) noexcept { return WinHttpCloseHandle(h) ? 0 : GetLastError(); }
};
using InternetHandle = UniqueHandle<InternetTraits>;

// Text that fails UTF-8 conversion yields an empty string, which Post reports as an unparseable
// URL.
std::wstring wide(std::string_view s) {
  auto w = text::Utf8ToUtf16(s);
  if (!w) return std::wstring();
  return std::wstring(w->begin(), w->end());
}

// "<step>: <system text>" for the calling thread's last error.
Error lastError(const char* step) {
  // Read before any other call can overwrite the thread's last error.
  DWORD code = GetLastError();
  std::string msg = win::SystemText(code, GetModuleHandleW(L"winhttp.dll"));
  while (!msg.empty() && msg.back() == '.') msg.pop_back();
  if (msg.empty()) return Error::New(text::Format("%s: error %lu", step, code));
  return Error::New(text::Format("%s: %s (error %lu)", step, msg.c_str(), code));
}

// The session is opened once at construction; a failed open is not thrown but kept in openError_
// and returned by each Post once its URL has parsed.
class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(const HttpClientOptions& options) : options_(options) {
    // Proxies are disabled for the whole session, and no agent is given because each request sends
    // User-Agent among its headers.
    session_ = InternetHandle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
      openError_ = lastError("WinHttpOpen");
      return;
    }
    // TLS is limited to 1.2 and 1.3; if that is refused, 1.2 alone is tried, and a second failure
    // is ignored, leaving the system's default protocols.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof(protocols))) {
      // Systems without TLS 1.3 refuse the flag.
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                       sizeof(protocols));
    }
  }

  Result<HttpResponse> Post(const HttpRequest& request, HttpStage* stage) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options_.timeout;
    // Milliseconds left until the deadline, floored at 0, e.g. a 10000 ms limit with 9700 ms spent
    // leaves 300.
    auto remainingMs = [&]() -> int {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    };

    *stage = HttpStage::kBuild;
    std::wstring url = wide(request.url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof(uc);
    // A length of -1 makes WinHttpCrackUrl return pointers into url instead of copying, so the
    // components are read by their lengths below and url must outlive them.
    uc.dwSchemeLength = static_cast<DWORD>(-1);
    uc.dwHostNameLength = static_cast<DWORD>(-1);
    uc.dwUrlPathLength = static_cast<DWORD>(-1);
    uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), 0, 0, &uc)) {
      Error cause = lastError("WinHttpCrackUrl");
      return Error::Wrap("parse \"" + request.url + "\": ", cause);
    }

    *stage = HttpStage::kSend;
    // A session that failed to open is reported as a send failure with the error the constructor
    // saved.
    if (!session_) return *openError_;
    if (uc.nScheme != INTERNET_SCHEME_HTTPS && uc.nScheme != INTERNET_SCHEME_HTTP) {
      return Error::New("unsupported protocol scheme");
    }
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    if (uc.lpszExtraInfo != nullptr) path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    InternetHandle conn(WinHttpConnect(session_.get(), host.c_str(), uc.nPort, 0));
    if (!conn) return lastError("WinHttpConnect");
    InternetHandle req(WinHttpOpenRequest(conn.get(), L"POST", path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE
                                                                              : 0));
    if (!req) return lastError("WinHttpOpenRequest");

    // The same value bounds name resolution, connecting, sending and receiving.
    auto applyTimeouts = [&](int ms) {
      WinHttpSetTimeouts(req.get(), ms, ms, ms, ms);
      DWORD d = static_cast<DWORD>(ms);
      // WinHttpSetTimeouts does not bound the wait for the reply's head
      // everywhere (Wine), so that limit is set on its own.
      WinHttpSetOption(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &d, sizeof(d));
    };
    DWORD maxRedirects = 10;
    WinHttpSetOption(req.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects,
                     sizeof(maxRedirects));

    // Each header replaces any earlier one of the same name; User-Agent is sent here because the
    // session sets none.
    for (const auto& [name, value] : request.headers) {
      std::wstring line = wide(name + ": " + value);
      if (!WinHttpAddRequestHeaders(req.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return lastError("WinHttpAddRequestHeaders");
      }
    }

    // Floored at 1 ms because WinHTTP takes 0 as no time limit.
    applyTimeouts(std::max(remainingMs(), 1));
    auto size = static_cast<DWORD>(request.body.size());
    // The whole body goes out in this one call as both the optional data and the total length; an
    // empty body uses WinHTTP's no-data value.
    LPVOID body = size > 0 ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, size, size, 0)) {
      return lastError("WinHttpSendRequest");
    }
    // Set again after sending so waiting for the reply's head gets only the time that is left.
    applyTimeouts(std::max(remainingMs(), 1));
    if (!WinHttpReceiveResponse(req.get(), nullptr)) return lastError("WinHttpReceiveResponse");

    *stage = HttpStage::kRead;
    DWORD code = 0;
    DWORD codeSize = sizeof(code);
    if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &codeSize,
                             WINHTTP_NO_HEADER_INDEX)) {
      return lastError("WinHttpQueryHeaders");
    }

    HttpResponse resp;
    resp.status = static_cast<int>(code);
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      // Checked before every read because per-step limits alone would let a body trickling in
      // chunk by chunk run past the overall limit.
      int left = remainingMs();
      if (left <= 0) return Error::New("time limit reached while reading the body");
      applyTimeouts(left);
      DWORD got = 0;
      if (!WinHttpReadData(req.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got)) {
        return lastError("WinHttpReadData");
      }
      // A read of 0 bytes marks the end of the body.
      if (got == 0) break;
      // Checked before appending, so with the 16 MiB default a body of exactly 16 MiB passes and
      // one more byte fails.
      if (resp.body.size() + got > options_.maxBodyBytes) {
        return Error::New(BodyTooLargeText(options_.maxBodyBytes));
      }
      resp.body.append(chunk.data(), got);
    }
    return resp;
  }

 private:
  const HttpClientOptions options_;
  InternetHandle session_;            // shared by all requests; WinHTTP locks it itself
  // Set only when session_ is null.
  std::optional<Error> openError_;    // why the session could not be opened
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace nimbrel::twserver
