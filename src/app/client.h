// The client's entry point as a function: parse the command line, load the
// configuration, then push one pairing (-key) or run the manager. Returns
// the process exit status. The outside effects go through ClientHooks so
// tests can drive the whole start-up without a process or a window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace nimbrel::app {

inline constexpr std::string_view kVersion = "1.3.2";

struct ClientHooks {
  // Default of -config.
  std::string defaultConfigPath;
  // Usage listing and command-line problems.
  std::function<void(std::string_view)> writeStderr;
  // An error box (title, text).
  std::function<void(std::string_view, std::string_view)> showError;
  // Pushes `pairing` with the -pwd value (empty: saved password or prompt);
  // returns the exit status of the -key run.
  std::function<int(const std::shared_ptr<config::ClientPairing>& pairing,
                     const std::shared_ptr<config::ClientConfig>& config,
                     const std::string& configPath, const std::string& password)>
      pushPairing;
  // Runs the manager until it is closed.
  std::function<void(const std::shared_ptr<config::ClientConfig>& config,
                     const std::string& configPath)>
      runManager;
};

// The real effects: DefaultConfigPath(), standard error, message boxes,
// RunPushForKey and RunManager.
ClientHooks DefaultClientHooks();

// `argv` includes the program name first.
int RunClient(const std::vector<std::string>& argv, const ClientHooks& hooks);

}  // namespace nimbrel::app
