#include "app/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nimbrel::app {
namespace {

namespace fs = std::filesystem;

// Runs the start-up against real configuration files, recording what would
// have been shown or run.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("nimbrel-client-test-" + std::to_string(rd()));
    fs::create_directories(dir_);
    hooks_.defaultConfigPath = Path("client-config.json");
    hooks_.writeStderr = [this](std::string_view s) { stderr_ += s; };
    hooks_.showError = [this](std::string_view title, std::string_view text) {
      boxes_.push_back(std::string(title) + "|" + std::string(text));
    };
    hooks_.pushPairing = [this](const std::shared_ptr<config::ClientPairing>& p,
                                const std::shared_ptr<config::ClientConfig>& cfg,
                                const std::string& path, const std::string& pwd) {
      pushed_ = p;
      config_ = cfg;
      pushPath_ = path;
      pushPassword_ = pwd;
      return pushStatus_;
    };
    hooks_.runManager = [this](const std::shared_ptr<config::ClientConfig>& cfg,
                               const std::string& path) {
      managerRuns_++;
      config_ = cfg;
      managerPath_ = path;
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "nimbrel-client");
    return RunClient(args, hooks_);
  }

  fs::path dir_;
  ClientHooks hooks_;
  std::string stderr_;
  std::vector<std::string> boxes_;
  std::shared_ptr<config::ClientPairing> pushed_;
  std::shared_ptr<config::ClientConfig> config_;
  std::string pushPath_, pushPassword_, managerPath_;
  int managerRuns_ = 0;
  int pushStatus_ = 0;
};

const char* kOnePairing = R"({"pairings":[{"name":"Docs","sync_key":"ABC-123","source_folder":"C:\\D"}],
  "server_url":"https://file.example/syncconn/"})";

// Catches a load failure that goes on to the manager, or shows the wrong
// title or text.
TEST_F(ClientTest, MalformedConfigShowsConfigErrorAndExits1) {
  Write("client-config.json", "{not json");
  EXPECT_EQ(Run({}), 1);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_TRUE(boxes_[0].starts_with(
      "Config Error|Failed to load client config: invalid JSON in client config: "))
      << boxes_[0];
  EXPECT_EQ(managerRuns_, 0);
}

// Catches -key lookups that are exact instead of trimmed and case-blind, a
// missing pairing that is not reported with the key as typed, and -pwd not
// reaching the push.
TEST_F(ClientTest, KeySelectsThePairingToPush) {
  EXPECT_EQ(Run({"-key", " abc "}), 1);  // no configuration file at all
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Pairing Not Found|No saved pairing found for key:  abc ");

  Write("c.json", kOnePairing);
  boxes_.clear();
  EXPECT_EQ(Run({"-config", Path("c.json"), "-key", " abc-123\t", "-pwd", "pw"}), 0);
  EXPECT_TRUE(boxes_.empty());
  ASSERT_NE(pushed_, nullptr);
  EXPECT_EQ(pushed_->Name, "Docs");
  EXPECT_EQ(pushed_, config_->Pairings[0]);  // the stored pairing itself
  EXPECT_EQ(pushPath_, Path("c.json"));
  EXPECT_EQ(pushPassword_, "pw");
  EXPECT_EQ(managerRuns_, 0);

  // The push's own exit status is the program's.
  pushStatus_ = 130;
  EXPECT_EQ(Run({"-config", Path("c.json"), "-key", "ABC-123"}), 130);
}

// Catches -server ignored, applied when empty, or written to the file by
// start-up itself; and a non-option word not ending option parsing.
TEST_F(ClientTest, ServerOverrideAndManagerRoad) {
  Write("client-config.json", kOnePairing);
  const std::string before = [&] {
    std::ifstream f(dir_ / "client-config.json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }();

  EXPECT_EQ(Run({"-server", "https://override.example/syncconn/"}), 0);
  ASSERT_EQ(managerRuns_, 1);
  EXPECT_EQ(config_->ServerURL, "https://override.example/syncconn/");
  EXPECT_EQ(managerPath_, Path("client-config.json"));

  EXPECT_EQ(Run({"-server="}), 0);
  EXPECT_EQ(config_->ServerURL, "https://file.example/syncconn/");

  EXPECT_EQ(Run({"push", "-key", "ABC-123"}), 0);
  EXPECT_EQ(managerRuns_, 3);
  EXPECT_EQ(pushed_, nullptr);

  std::ifstream f(dir_ / "client-config.json", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), before);
}

// Catches help or a bad command line going on to load the configuration,
// or ending with the wrong status.
TEST_F(ClientTest, CommandLineProblemsExitBeforeLoading) {
  Write("client-config.json", "{not json");
  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_TRUE(stderr_.starts_with("Usage of nimbrel-client:\n")) << stderr_;
  stderr_.clear();
  EXPECT_EQ(Run({"-bogus"}), 2);
  EXPECT_TRUE(stderr_.starts_with("flag provided but not defined: -bogus\nUsage of")) << stderr_;
  EXPECT_TRUE(boxes_.empty());
}

}  // namespace
}  // namespace nimbrel::app
