// The Host program's services around the push handler: the TLS listener for
// direct connections, the legacy relay room, the LAN discovery responder and
// the registration at the coordination server. One connection is one push;
// connections are served concurrently (up to a limit), pushes to the target
// one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "base/stream.h"
#include "session.h"
#include "target_fs.h"

namespace nimbrel::host {

struct ServerConfig {
  std::string target;                 // the folder kept as a mirror
  std::string listen = "0.0.0.0:18420";
  std::string state_dir;              // certificate, key, registration token
  SessionConfig session;
  std::size_t max_connections = 16;
  std::chrono::milliseconds handshake_timeout{10'000};

  bool discovery = false;             // answer LAN discovery requests
  std::string discovery_bind = "0.0.0.0";
  int discovery_port = 18421;
  std::string name;                   // in the discovery answer

  std::string relay;                  // "host:port" of a legacy relay, or empty
  std::chrono::milliseconds relay_wait{300'000};

  std::string server_url;             // coordination server, or empty
  std::string advertise_lan, advertise_public;
  int advertise_port = 0;             // 0: the port actually listened on
  std::chrono::milliseconds register_interval{20'000};
};

using LogFn = std::function<void(const std::string&)>;

class HostServer {
 public:
  // Loads (or creates) the TLS identity, removes stale temporary files from
  // the target, binds the listener (and the discovery socket) and starts
  // every service on threads of its own.
  static Result<std::unique_ptr<HostServer>> Start(ServerConfig config, LogFn log);
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // The bound TCP address, "ip:port".
  std::string ListenAddress() const;
  std::uint16_t ListenPort() const;
  // The bound discovery port (0 when discovery is off).
  int DiscoveryPort() const;

  // Pushes that reached their summary so far.
  int PushesFinished() const;

  // Stops every service and waits for the connections in progress to end
  // (their streams are closed). Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit HostServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The body of a discovery answer: "NIMBRL_OFFER:" + name + ":" + port.
std::string DiscoveryAnswer(std::string_view name, int tcp_port);

}  // namespace nimbrel::host
