#include <cstdio>
#include <string>

#include "app/manager.h"

namespace nimbrel::app {

// The command-line build has no manager window: it lists the pairings.
void RunManager(const std::shared_ptr<config::ClientConfig>& config, const std::string& configPath) {
  std::string out;
  if (config->Pairings.empty()) {
    out = "No pairings saved in " + configPath + ".\n";
  } else {
    out = "Pairings in " + configPath + ":\n";
    for (const auto& p : config->Pairings) {
      if (!p) continue;
      out += "\n" + p->Name + "\n";
      out += "  Sync key:  " + p->SyncKey + "\n";
      out += "  Folder:    " + p->SourceFolder + "\n";
      out += "  Last sync: " + p->LastSync + "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nimbrel::app
