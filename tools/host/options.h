// nimbrel-host's command line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server.h"

namespace nimbrel::host {

extern const char kUsage[];

// Name of the environment variable that may hold the password.
inline constexpr const char* kPasswordEnv = "NIMBREL_HOST_PASSWORD";

struct HostOptions {
  bool help = false;
  ServerConfig server;        // everything but the password
  std::string password_file;  // empty: take the environment variable
};

// Parses the arguments after the program name. `getenv` supplies HOME and
// XDG_STATE_HOME for the default state folder.
Result<HostOptions> ParseHostOptions(const std::vector<std::string>& args,
                                     const std::function<const char*(const char*)>& getenv);

// The password from --password-file (one trailing line break removed) or
// from NIMBREL_HOST_PASSWORD. An empty password is refused.
Result<std::string> LoadPassword(const HostOptions& options,
                                 const std::function<const char*(const char*)>& getenv);

}  // namespace nimbrel::host
