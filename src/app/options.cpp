/*
 * Parses the client's flags from a table of option specs whose member pointers both drive the
 * usage listing and tell the parser which Options field a value goes to; problems and -h end
 * parsing through stop, which carries the exit code and message.
 */
#include "app/options.h"

#include <array>

#include "base/text.h"

namespace nimbrel::app {
namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view help;
  // The Options member that receives this option's value.
  std::string Options::*field;
};

// In the order the usage listing shows them (by name).
constexpr std::array<OptionSpec, 4> kOptions{{
    {"config", "Path to client-config.json", &Options::ConfigPath},
    {"key", "Host Sync Key (runs direct sync if specified)", &Options::Key},
    {"pwd", "Password (for non-interactive CLI sync)", &Options::Password},
    {"server", "Tarnwell server URL override", &Options::Server},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

ParsedCommandLine stop(int code, std::string message) {
  ParsedCommandLine r;
  r.run = false;
  r.exitCode = code;
  r.message = std::move(message);
  return r;
}

}  // namespace

std::string UsageText(std::string_view program, std::string_view defaultConfigPath) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& o : kOptions) {
    out += "  -" + std::string(o.name) + " string\n    \t" + std::string(o.help);
    // Only -config has a default, and only a non-empty one is shown, quoted.
    std::string_view def = o.field == &Options::ConfigPath ? defaultConfigPath : std::string_view();
    if (!def.empty()) out += " (default " + text::Quote(def) + ")";
    out += "\n";
  }
  return out;
}

ParsedCommandLine ParseOptions(std::string_view program, const std::vector<std::string>& args,
                               std::string_view defaultConfigPath) {
  ParsedCommandLine result;
  result.options.ConfigPath = std::string(defaultConfigPath);
  auto fail = [&](std::string problem) {
    return stop(2, problem + "\n" + UsageText(program, defaultConfigPath));
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" also counts as a non-option.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends parsing
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends parsing
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // "---x" and "-=x" are rejected here, with exit status 2.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      // -h and -help are not in the table, so they are checked once the lookup misses; "-h=1" also
      // shows the usage, with status 0.
      if (name == "h" || name == "help") return stop(0, UsageText(program, defaultConfigPath));
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as is, even if it starts with a dash: "-key -pwd" sets Key to
      // "-pwd".
      value = args[++i];
    }
    // A repeated option keeps its last value.
    result.options.*(spec->field) = std::move(value);
  }
  return result;
}

}  // namespace nimbrel::app
