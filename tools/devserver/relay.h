// The development legacy relay: a TCP listener where one client and one Host
// join the same room with one line each and are then piped byte for byte.
//
//   join line:  NIMBRL_RELAY_JOIN <client|host> <room> [<extra>]\n
//   reply:      OK\n once the other side is there, or ERR <reason>\n and close
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/posix/fd.h"
#include "base/result.h"

namespace nimbrel::devserver {

using posix::UniqueFd;

struct RelayOptions {
  std::string listen = "127.0.0.1:0";
  std::chrono::milliseconds lineTimeout{10000};  // to send the join line
  std::chrono::milliseconds waitTimeout{120000};  // a lone side waits this long for its peer
  std::size_t maxLine = 1024;                     // join line, line feed included
  std::size_t maxConnections = 256;
};

class Relay {
 public:
  // Binds the listener; Run() then serves it.
  static Result<std::unique_ptr<Relay>> Listen(const RelayOptions& options);

  // The bound address, "ip:port".
  const std::string& Address() const { return address_; }

  // Accepts connections until the process ends.
  void Run();

 private:
  struct Waiter;
  explicit Relay(RelayOptions options) : options_(std::move(options)) {}
  void serve(UniqueFd conn);

  const RelayOptions options_;
  UniqueFd listener_;
  std::string address_;
  std::atomic<std::size_t> active_{0};
  std::mutex mu_;
  // Lone sides waiting for their peer, by room and role. Guarded by mu_.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Waiter>> waiting_;
};

// Splits "host:port" or "[v6]:port".
Result<std::pair<std::string, int>> SplitHostPort(const std::string& address);

}  // namespace nimbrel::devserver
