/*
 * Wires the real platform effects into ClientHooks and drives start-up through them: parse, load
 * the config, apply -server, then either look up the -key pairing and hand it to the push hook or
 * run the manager. Each early stop reports through a hook and returns its own status.
 */
#include "app/client.h"

#include <cstdio>

#include "app/manager.h"
#include "app/options.h"
#include "app/push.h"
#include "gui/message_box.h"

namespace nimbrel::app {

ClientHooks DefaultClientHooks() {
  ClientHooks h;
  h.defaultConfigPath = DefaultConfigPath();
  h.writeStderr = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    // Flushed because RunClient returns the exit status right after writing the message.
    std::fflush(stderr);
  };
  h.showError = [](std::string_view title, std::string_view text) {
    gui::ShowErrorMessage(title, text);
  };
  h.pushPairing = RunPushForKey;
  h.runManager = RunManager;
  return h;
}

int RunClient(const std::vector<std::string>& argv, const ClientHooks& hooks) {
  // With an empty argv a fixed name still heads the usage listing; only the entries after the
  // program name are parsed.
  std::string program = argv.empty() ? std::string("nimbrel-client") : argv.front();
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

  ParsedCommandLine cmd = ParseOptions(program, args, hooks.defaultConfigPath);
  if (!cmd.run) {
    hooks.writeStderr(cmd.message);
    return cmd.exitCode;
  }
  const Options& opt = cmd.options;

  auto loaded = config::LoadClientConfig(opt.ConfigPath);
  if (!loaded) {
    hooks.showError("Config Error", "Failed to load client config: " + loaded.error().Message());
    return 1;
  }
  std::shared_ptr<config::ClientConfig> cfg = loaded->config;
  if (!opt.Server.empty()) cfg->ServerURL = opt.Server;

  if (!opt.Key.empty()) {
    auto pairing = cfg->FindPairing(opt.Key);
    if (!pairing) {
      hooks.showError("Pairing Not Found", "No saved pairing found for key: " + opt.Key);
      return 1;
    }
    return hooks.pushPairing(pairing, cfg, opt.ConfigPath, opt.Password);
  }

  // Reaching the manager always ends with status 0.
  hooks.runManager(cfg, opt.ConfigPath);
  return 0;
}

}  // namespace nimbrel::app
