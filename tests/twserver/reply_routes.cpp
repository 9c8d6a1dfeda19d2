/*
 * Adds POST routes to an httplib server that answer HTTP client tests with canned statuses and
 * bodies, echoed request details, an oversized body and replies delayed by 12 seconds. The echo
 * route keeps its reply under mu_ so a later /last call can read it back. The delayed routes wait
 * on cv_ through sleepFor. Stop wakes them at once and makes every later wait end immediately, so
 * a server can shut down without waiting out the delays.
 */
#include "reply_routes.h"

#include <chrono>
#include <memory>
#include <string>

#include "base/json.h"

namespace nimbrel::twserver::testing {
namespace {

// Reuses a host record's field names as slots for request details, so a test can read back the
// body, two headers, the HTTP version, the target and the remote port. The "0" prefix makes a
// missing Content-Length parse as 0 rather than throw: "0" plus "42" gives 42.
std::string describe(const httplib::Request& req) {
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["sync_key"] = req.body;
  v["host_lan_ip"] = req.get_header_value("Content-Type");
  v["host_public_ip"] = req.get_header_value("User-Agent");
  v["relay_address"] = req.version;
  v["target_folder_name"] = req.target;
  v["host_port"] = req.remote_port;
  v["seconds_since_seen"] = std::stoll("0" + req.get_header_value("Content-Length"));
  v["is_online"] = true;
  return json::Compact(v);
}

constexpr std::size_t kHugeBytes = 17u << 20;  // over the client's 16 MiB bound

}  // namespace

// Returns true when the full time passed and false when Stop ended the wait early. The predicate
// also covers a Stop made before the wait began, and spurious wakeups.
bool ReplyRoutes::sleepFor(int seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopped_; });
}

void ReplyRoutes::Stop() {
  {
    // Setting the flag under mu_ before notifying keeps a sleeper from checking it, missing it and
    // then sleeping through the notify.
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void ReplyRoutes::Install(httplib::Server& server) {
  // server is captured by reference only while Install runs, and each handler keeps its own copies
  // of status, body and content type.
  auto fixed = [&server](const char* path, int status, std::string body, const char* type) {
    server.Post(path, [status, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  };
  fixed("/e500-both", 500, R"({"error":"boom","message":"The server broke."})", "application/json");
  fixed("/e500-error", 500, R"({"error":"boom"})", "application/json");
  fixed("/e404-text", 404, "  page not found \n", "text/plain");
  fixed("/e400-blank", 400, R"({"error":"","message":""})", "application/json");
  fixed("/e503-empty", 503, "", "application/json");
  fixed("/not-json", 200, "hello", "text/plain");
  fixed("/bad-type", 200, R"({"ok":"yes"})", "application/json");
  fixed("/ok-false-empty", 200, R"({"ok":false})", "application/json");
  fixed("/ok-false-both", 200, R"({"ok":false,"error":"e","message":"m"})", "application/json");
  fixed("/batch-nostatuses", 200, R"({"ok":true})", "application/json");
  fixed("/batch-null", 200, R"({"ok":true,"statuses":null})", "application/json");
  fixed("/batch",
        200,
        R"({"OK":true,"Statuses":{"Key-A":{"IS_ONLINE":true,"seconds_since_seen":3,"status":"online"},)"
        R"("b":{"is_online":false,"seconds_since_seen":900,"status":"offline","extra":1}}})",
        "application/json");
  fixed("/poll-empty-answer", 200, R"({"ok":true,"has_answer":true,"answer":""})", "application/json");
  fixed("/poll-answer", 200, R"({"ok":true,"has_answer":true,"answer":"{\"type\":\"answer\"}"})",
        "application/json");

  server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
    std::string d = describe(req);
    {
      // Handlers may run on several server threads, so last_ is written and read under mu_.
      std::lock_guard<std::mutex> lock(mu_);
      last_ = d;
    }
    res.set_content(d, "application/json");
  });
  server.Post("/last", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    res.set_content(last_, "application/json");
  });
  server.Post("/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/echo?redirected=1");
  });
  // Built once at install time and shared by every call of the handler.
  auto huge = std::make_shared<std::string>(kHugeBytes, ' ');
  huge->append(R"({"ok":true})");
  server.Post("/huge", [huge](const httplib::Request&, httplib::Response& res) {
    res.set_content(*huge, "application/json");
  });
  // No reply head for 12 seconds.
  server.Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
    sleepFor(12);
    res.set_content(R"({"ok":true})", "application/json");
  });
  // The head and part of the body at once, the rest 12 seconds later.
  server.Post("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
    static const std::string body = R"({"ok":true})";
    res.set_content_provider(body.size(), "application/json",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The provider is called with the offset reached so far. The first
                               // call sends the first 4 of the 11 body bytes, and the next call,
                               // at offset 4, waits and then sends the remaining 7.
                               if (offset == 0) return sink.write(body.data(), 4);
                               sleepFor(12);
                               return sink.write(body.data() + offset, body.size() - offset);
                             });
  });
}

}  // namespace nimbrel::twserver::testing
