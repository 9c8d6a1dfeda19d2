// The client's command line: four text options, each written as the name
// followed by its value (the next argument, or after "="), with one or two
// leading dashes. Parsing stops at the first argument that is not an option
// (or after "--"); the rest is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::app {

struct Options {
  std::string ConfigPath;  // -config
  std::string Key;         // -key
  std::string Password;    // -pwd
  std::string Server;      // -server
};

struct ParsedCommandLine {
  // False when the program must end at once with `exitCode` after writing
  // `message` to standard error: 0 for -h/-help (the usage listing), 2 for
  // a malformed command line (the problem, then the usage listing).
  bool run = true;
  int exitCode = 0;
  std::string message;
  Options options;
};

// `args` are the arguments after the program name. `defaultConfigPath` is
// the -config default (shown in the usage listing).
ParsedCommandLine ParseOptions(std::string_view program, const std::vector<std::string>& args,
                               std::string_view defaultConfigPath);

// "Usage of <program>:" and every option with its help text and, when not
// empty, its default.
std::string UsageText(std::string_view program, std::string_view defaultConfigPath);

// The directory of the running executable joined with "client-config.json";
// just "client-config.json" (the working directory) when the executable's
// path cannot be had.
std::string DefaultConfigPath();

}  // namespace nimbrel::app
