// A whole little world for push tests: a test CA, nimbrel-devserver, and a
// Host served in-process that registers there, all on loopback.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "host_test_support.h"
#include "push/push_task.h"
#include "status/status_view.h"
#include "test_support.h"

namespace nimbrel::push::testing {

namespace fs = std::filesystem;
using host::testing::TempDir;

// Records what the controller shows, in order.
class RecordingView : public status::StatusView {
 public:
  // Every element reports itself present, so each phase, detail, stats and progress update the
  // controller makes can reach this view and be recorded.
  bool HasWindow() const override { return true; }
  bool HasPhaseLabel() const override { return true; }
  bool HasDetailLabel() const override { return true; }
  bool HasStatsLabel() const override { return true; }
  bool HasProgressBar() const override { return true; }
  bool HasCancelButton() const override { return true; }
  void SetPhaseText(std::string_view t) override { Add("phase", t); }
  void SetDetailText(std::string_view t) override { Add("detail", t); }
  void SetStatsText(std::string_view t) override { Add("stats", t); }
  // Progress is stored as decimal text, so tests compare it with strings such as "1000".
  void SetProgressPos(int pos) override { Add("progress", std::to_string(pos)); }
  void DisableCancel() override {}
  void PostWorkerDone() override {}

  // Returns the texts of one kind in the order they arrived, copied under the lock so a test
  // thread can read while the worker thread is still adding events.
  std::vector<std::string> Of(const std::string& kind) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : events_) {
      if (k == kind) out.push_back(v);
    }
    return out;
  }

 private:
  // Copies the text, because the string_view may refer to a temporary that ends after the call.
  void Add(const char* kind, std::string_view t) {
    std::lock_guard lock(mu_);
    events_.emplace_back(kind, std::string(t));
  }
  // Mutable so that the const Of can still take the lock.
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// The test CA is trusted by every HTTPS client of the process.
struct World {
  twserver::testing::TestCerts certs;
  std::unique_ptr<twserver::testing::DevServer> server;

  World() {
    ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    server = std::make_unique<twserver::testing::DevServer>(certs);
  }
};

// A Host registered at the world's server under `key`.
struct RegisteredHost {
  TempDir state;
  TempDir target;
  std::unique_ptr<host::HostServer> server;

  RegisteredHost(const World& w, const std::string& key, host::Faults faults = {},
                 const std::string& advertiseLan = "127.0.0.1",
                 const std::string& relay = "") {
    host::ServerConfig c;
    c.target = target.path.string();
    // Port 0 lets the system pick a free port, which ListenAddress later reports.
    c.listen = "127.0.0.1:0";
    c.state_dir = (state.path / "state").string();
    c.session.password = host::testing::kPassword;
    c.session.sync_key = key;
    c.session.host_name = "test-host";
    c.session.idle_timeout = std::chrono::seconds(10);
    c.session.faults = std::move(faults);
    c.server_url = w.server->URL();
    c.advertise_lan = advertiseLan;
    c.relay = relay;
    auto s = host::HostServer::Start(std::move(c), nullptr);
    // A failed start throws, so the test that builds this host stops instead of running without a
    // Host.
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
  }
};

// A configuration with one pairing of `source` to `key`, saved at `path`.
inline std::shared_ptr<config::ClientConfig> MakeConfig(const World& w, const std::string& key,
                                                        const fs::path& source) {
  // Builds the configuration in memory only and writes nothing to disk.
  auto cfg = std::make_shared<config::ClientConfig>();
  cfg->ServerURL = w.server->URL();
  cfg->TimeoutSeconds = 3;
  auto p = std::make_shared<config::ClientPairing>();
  p->ID = "1";
  // The name "Docs" is what the look-up and offline error texts quote.
  p->Name = "Docs";
  p->SyncKey = key;
  p->SourceFolder = source.string();
  p->CreatedAt = "2026-01-01 10:00";
  p->LastSync = "Never";
  cfg->Pairings.push_back(p);
  return cfg;
}

}  // namespace nimbrel::push::testing
