#include "app/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nimbrel::app {
namespace {

// One row per parsing rule: dash forms, "=" and separate values, where
// parsing stops, help, and the malformed lines with their exit status.
TEST(OptionsTest, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool run;
    int exitCode;
    std::string firstLine;  // of the message, when not running
    Options want;
  };
  const std::string def = "D/client-config.json";
  const Case cases[] = {
      {{}, true, 0, "", {def, "", "", ""}},
      {{"-key", "K"}, true, 0, "", {def, "K", "", ""}},
      {{"--key", "K"}, true, 0, "", {def, "K", "", ""}},
      {{"-key=K"}, true, 0, "", {def, "K", "", ""}},
      {{"--key=K=V"}, true, 0, "", {def, "K=V", "", ""}},
      {{"-key="}, true, 0, "", {def, "", "", ""}},
      {{"-pwd", "-x", "-key", "K"}, true, 0, "", {def, "K", "-x", ""}},
      {{"-key", "A", "-key", "B"}, true, 0, "", {def, "B", "", ""}},
      {{"-config", "c.json", "-server", "https://s/", "-pwd=p w"}, true, 0, "",
       {"c.json", "", "p w", "https://s/"}},
      {{"word", "-key", "K"}, true, 0, "", {def, "", "", ""}},
      {{"-key", "K", "word", "-pwd", "P"}, true, 0, "", {def, "K", "", ""}},
      {{"--", "-key", "K"}, true, 0, "", {def, "", "", ""}},
      {{"-", "-key", "K"}, true, 0, "", {def, "", "", ""}},
      {{"-h"}, false, 0, "Usage of prog:", {}},
      {{"--help"}, false, 0, "Usage of prog:", {}},
      {{"-key", "K", "-help=1"}, false, 0, "Usage of prog:", {}},
      {{"-bogus"}, false, 2, "flag provided but not defined: -bogus", {}},
      {{"--bogus=1"}, false, 2, "flag provided but not defined: -bogus", {}},
      {{"-Key", "K"}, false, 2, "flag provided but not defined: -Key", {}},
      {{"-key"}, false, 2, "flag needs an argument: -key", {}},
      {{"-server", "S", "--pwd"}, false, 2, "flag needs an argument: -pwd", {}},
      {{"---key", "K"}, false, 2, "bad flag syntax: ---key", {}},
      {{"-=x"}, false, 2, "bad flag syntax: -=x", {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    ParsedCommandLine r = ParseOptions("prog", c.args, def);
    EXPECT_EQ(r.run, c.run);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.run) {
      EXPECT_EQ(r.options.ConfigPath, c.want.ConfigPath);
      EXPECT_EQ(r.options.Key, c.want.Key);
      EXPECT_EQ(r.options.Password, c.want.Password);
      EXPECT_EQ(r.options.Server, c.want.Server);
    } else {
      EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.firstLine);
      // Every way out without running shows the usage listing.
      EXPECT_NE(r.message.find("Usage of prog:\n"), std::string::npos);
    }
  }
}

// Catches a usage listing with a missing option, wrong help text, or the
// default shown unquoted.
TEST(OptionsTest, UsageListsEveryOptionWithHelpAndDefault) {
  EXPECT_EQ(UsageText("prog", "C:\\App\\client-config.json"),
            "Usage of prog:\n"
            "  -config string\n"
            "    \tPath to client-config.json (default \"C:\\\\App\\\\client-config.json\")\n"
            "  -key string\n"
            "    \tHost Sync Key (runs direct sync if specified)\n"
            "  -pwd string\n"
            "    \tPassword (for non-interactive CLI sync)\n"
            "  -server string\n"
            "    \tTarnwell server URL override\n");
}

// Catches a default path that is not beside the executable (the working
// directory, or the executable's own name).
TEST(OptionsTest, DefaultConfigPathIsBesideTheExecutable) {
  std::filesystem::path p = std::filesystem::u8path(DefaultConfigPath());
  EXPECT_EQ(p.filename().string(), "client-config.json");
  EXPECT_TRUE(p.is_absolute()) << p.string();
  ASSERT_TRUE(std::filesystem::is_directory(p.parent_path())) << p.string();
  bool hasTestBinary = false;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    if (e.path().stem() == "app_test") hasTestBinary = true;
  }
  EXPECT_TRUE(hasTestBinary) << p.string();
}

}  // namespace
}  // namespace nimbrel::app
