/*
 * Writes a plain-text report of the saved pairings to standard output, filling each Host line from
 * a single status lookup keyed by sync key.
 */
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/manager.h"
#include "base/text.h"
#include "twserver/twserver.h"

namespace nimbrel::app {

// The command-line build has no manager window: it lists the pairings with
// their Hosts' status, asked of the coordination server in one request.
void RunManager(const std::shared_ptr<config::ClientConfig>& config, const std::string& configPath) {
  std::string out;
  if (config->Pairings.empty()) {
    out = "No pairings saved in " + configPath + ".\n";
  } else {
    std::vector<std::string> keys;
    for (const auto& p : config->Pairings) {
      // Null pairings and blank keys are left out; if none remain, no request is made and every
      // Host line stays "unknown".
      if (p && !text::TrimSpace(p->SyncKey).empty()) keys.push_back(p->SyncKey);
    }
    bool known = false;
    std::map<std::string, twserver::HostStatusInfo> status;
    if (!keys.empty()) {
      auto r = twserver::CheckBatchStatus(config->ServerURL, keys);
      // A failed request also leaves every Host as "unknown" rather than ending the report.
      if (r) {
        known = true;
        status = std::move(*r);
      }
    }
    out = "Pairings in " + configPath + ":\n";
    for (const auto& p : config->Pairings) {
      if (!p) continue;
      std::string host = "unknown";
      if (known && !text::TrimSpace(p->SyncKey).empty()) {
        auto it = status.find(p->SyncKey);
        // A key missing from the reply counts as offline, just like one reported not online.
        host = it != status.end() && it->second.IsOnline ? "online" : "offline";
      }
      out += "\n" + p->Name + "\n";
      out += "  Sync key:  " + p->SyncKey + "\n";
      out += "  Folder:    " + p->SourceFolder + "\n";
      out += "  Last sync: " + p->LastSync + "\n";
      out += "  Host:      " + host + "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nimbrel::app
