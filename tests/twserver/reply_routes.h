// Scripted replies of a coordination server, one URL path per case, for the
// tests of the client's reply rules. Served in-process by the native tests
// and by nimbrel-test-replies for the Windows tests under Wine.
//
// /echo and /last answer like a successful look-up whose text fields
// describe a request (the current one, or the one before /last):
//   sync_key = body, host_lan_ip = Content-Type, host_public_ip = User-Agent,
//   relay_address = HTTP version, target_folder_name = request target,
//   host_port = client port, seconds_since_seen = Content-Length.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace nimbrel::twserver::testing {

class ReplyRoutes {
 public:
  ReplyRoutes() = default;
  ReplyRoutes(const ReplyRoutes&) = delete;
  ReplyRoutes& operator=(const ReplyRoutes&) = delete;

  void Install(httplib::Server& server);
  // Ends the waits of the slow routes at once (before the server stops).
  void Stop();

 private:
  // Waits up to `seconds`; false when stopped first.
  bool sleepFor(int seconds);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  std::string last_;      // guarded by mu_: the /echo reply for the last request
};

}  // namespace nimbrel::twserver::testing
