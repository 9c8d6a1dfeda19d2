// The push command against nimbrel-devserver and a real Host on loopback,
// with a recording screen in place of the windows: which boxes appear, in
// which order, with which texts, and what reaches the configuration file.
#include "app/perform_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "push_test_support.h"
#include "twserver/twserver.h"

namespace nimbrel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using host::testing::kPassword;
using host::testing::ReadFileText;
using host::testing::Snapshot;
using host::testing::WriteFile;
using push::testing::MakeConfig;
using push::testing::RecordingView;
using push::testing::RegisteredHost;
using push::testing::TempDir;
using push::testing::World;

World& TheWorld() {
  static World w;
  return w;
}

void WaitOnline(const std::string& key) {
  for (int i = 0; i < 100; ++i) {
    auto r = twserver::LookupHost(TheWorld().server->URL(), key);
    if (r && r->IsOnline) return;
    std::this_thread::sleep_for(50ms);
  }
  FAIL() << "Host " << key << " never came online";
}

// Records every call in order ("prompt", "progress", "info|title|text",
// "error|title|text", "refresh") and answers the prompt as told.
class RecordingUi : public PushUi {
 public:
  PasswordAnswer answer;
  // Cancels the push once the detail line shows this text (empty: never).
  std::string cancelAtDetail;
  // Called on entering RunWithProgress, before the task starts.
  std::function<void()> beforeTask;

  std::vector<std::string> calls;
  std::string promptTitle, promptText, promptInitial;
  bool promptSaveTicked = false;
  std::uintptr_t owner = 0;

  PasswordAnswer PromptPassword(std::string_view title, std::string_view prompt,
                                std::string_view initial, bool saveTicked) override {
    calls.push_back("prompt");
    promptTitle = title;
    promptText = prompt;
    promptInitial = initial;
    promptSaveTicked = saveTicked;
    return answer;
  }
  Status RunWithProgress(std::uintptr_t ownerWindow, std::string_view, const Task& task) override {
    calls.push_back("progress");
    owner = ownerWindow;
    if (beforeTask) beforeTask();
    auto view = std::make_shared<RecordingView>();
    status::SyncStatusController c(view);
    auto fut = std::async(std::launch::async, [&] {
      Status s = task(c);
      c.Finish(s);
    });
    if (!cancelAtDetail.empty()) {
      for (int i = 0; i < 500; ++i) {
        auto d = view->Of("detail");
        if (!d.empty() && d.back() == cancelAtDetail) break;
        if (fut.wait_for(10ms) == std::future_status::ready) break;
      }
      c.Cancel();
    }
    EXPECT_EQ(fut.wait_for(60s), std::future_status::ready);
    fut.get();
    return c.TaskResult();
  }
  void ShowInfo(std::string_view title, std::string_view text) override {
    calls.push_back("info|" + std::string(title) + "|" + std::string(text));
  }
  void ShowError(std::string_view title, std::string_view text) override {
    calls.push_back("error|" + std::string(title) + "|" + std::string(text));
  }
  void PostManagerRefresh(std::uintptr_t manager) override {
    calls.push_back("refresh:" + std::to_string(manager));
  }
};

// One Host, one source folder and one saved configuration per test.
class PerformSyncTest : public ::testing::Test {
 protected:
  void Start(const std::string& key, host::Faults faults = {}) {
    host_ = std::make_unique<RegisteredHost>(TheWorld(), key, std::move(faults));
    WaitOnline(key);
    WriteFile(src_.path / "a.txt", "alpha");
    WriteFile(src_.path / "sub" / "b.txt", std::string(3000, 'b'));
    cfg_ = MakeConfig(TheWorld(), key, src_.path);
    path_ = (cfgDir_.path / "client-config.json").string();
  }
  const std::shared_ptr<config::ClientPairing>& Pairing() { return cfg_->Pairings.front(); }
  PushOutcome Push(const std::string& cliPassword) {
    return performSync(Pairing(), cfg_, path_, cliPassword, ui_);
  }
  std::string File() { return ReadFileText(path_); }

  TempDir src_, cfgDir_;
  std::unique_ptr<RegisteredHost> host_;
  std::shared_ptr<config::ClientConfig> cfg_;
  std::string path_;
  RecordingUi ui_;
};

// Catches a push started on a folder that is not there (or is a file), a
// text without the absolute path, or a prompt shown before the check.
TEST(PerformSyncFolderTest, MissingFolderIsReportedBeforeAnything) {
  TempDir dir;
  WriteFile(dir.path / "file.txt", "x");
  struct Row {
    std::string folder;
    std::string box;
  };
  const std::string missing = (dir.path / "gone").string();
  const std::string file = (dir.path / "file.txt").string();
  const Row rows[] = {
      {missing, "error|Folder Not Found|Source folder does not exist on your computer:\n\n" +
                    missing + "\n\nPlease verify or edit the folder path."},
      {missing + "/../gone/", "error|Folder Not Found|Source folder does not exist on your "
                              "computer:\n\n" + missing + "\n\nPlease verify or edit the folder path."},
      {file, "error|Folder Not Found|Source folder does not exist on your computer:\n\n" + file +
                 "\n\nPlease verify or edit the folder path."},
      {file + "/inner", "error|Folder Not Found|Source folder does not exist on your computer:\n\n" +
                            file + "/inner\n\nPlease verify or edit the folder path."},
      {"", "error|Folder Error|Invalid source folder path: no source folder is set"},
      {"  ", "error|Folder Error|Invalid source folder path: no source folder is set"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    auto cfg = std::make_shared<config::ClientConfig>();
    cfg->ServerURL = "https://localhost:1/syncconn/";
    auto p = std::make_shared<config::ClientPairing>();
    p->Name = "Docs";
    p->SyncKey = "K";
    p->SourceFolder = row.folder;
    cfg->Pairings.push_back(p);
    RecordingUi ui;
    EXPECT_EQ(performSync(p, cfg, (dir.path / "c.json").string(), "", ui), PushOutcome::Failed);
    EXPECT_EQ(ui.calls, std::vector<std::string>{row.box});
    EXPECT_FALSE(fs::exists(dir.path / "c.json"));
  }
}

// Catches a relative folder pushed without being made absolute, or the
// absolute form not reaching the file.
TEST_F(PerformSyncTest, RelativeFolderIsMadeAbsoluteAndSaved) {
  Start("PS-REL");
  const fs::path before = fs::current_path();
  fs::current_path(src_.path.parent_path());
  Pairing()->SourceFolder = "./" + src_.path.filename().string() + "/sub/..";
  auto outcome = Push(kPassword);
  fs::current_path(before);
  ASSERT_EQ(outcome, PushOutcome::Success) << ui_.calls.back();
  EXPECT_EQ(Pairing()->SourceFolder, src_.path.string());
  auto loaded = config::LoadClientConfig(path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->config->Pairings.front()->SourceFolder, src_.path.string());
}

// Catches the wrong password source winning: -pwd over the saved password
// over the prompt, and the prompt's exact question.
TEST_F(PerformSyncTest, PasswordPriority) {
  Start("PS-PRIO");
  struct Row {
    std::string cli, saved;
    bool prompted;
    PushOutcome want;
  };
  const Row rows[] = {
      {kPassword, "wrong", false, PushOutcome::Success},  // -pwd beats the saved one
      {"", kPassword, false, PushOutcome::Success},       // saved, no prompt
      {"wrong", kPassword, false, PushOutcome::Failed},   // -pwd is used even when wrong
      {"", "", true, PushOutcome::Success},               // asked for
  };
  Pairing()->Name = "My \"Docs\"";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cli + "/" + row.saved);
    ui_ = RecordingUi();
    ui_.answer = {kPassword, false, true};
    Pairing()->SavedPassword = row.saved;
    EXPECT_EQ(Push(row.cli), row.want) << ui_.calls.back();
    EXPECT_EQ(ui_.calls.front() == "prompt", row.prompted);
    if (row.prompted) {
      EXPECT_EQ(ui_.promptTitle, "Enter Password to Push Files");
      EXPECT_EQ(ui_.promptText, "Enter the password for \"My \\\"Docs\\\"\" (PS-PRIO):");
      EXPECT_EQ(ui_.promptInitial, "");
      EXPECT_TRUE(ui_.promptSaveTicked);
    }
  }
}

// Catches a dismissed prompt that still pushes, shows a box or writes the
// file.
TEST_F(PerformSyncTest, DismissedPromptDoesNothing) {
  Start("PS-DISMISS");
  ui_.answer = {"typed", true, false};
  EXPECT_EQ(Push(""), PushOutcome::Aborted);
  EXPECT_EQ(ui_.calls, std::vector<std::string>{"prompt"});
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(Pairing()->SavedPassword.empty());
}

// Catches a ticked save box whose password is not in the file before the
// push starts, and an unticked one that writes the file or keeps the
// password.
TEST_F(PerformSyncTest, SaveBoxDecidesWhetherThePasswordIsStored) {
  Start("PS-SAVE");
  for (bool save : {false, true}) {
    SCOPED_TRACE(save);
    fs::remove(path_);
    ui_ = RecordingUi();
    ui_.answer = {kPassword, save, true};
    Pairing()->SavedPassword.clear();
    std::string fileAtStart = "<none>";
    ui_.beforeTask = [&] {
      if (fs::exists(path_)) fileAtStart = File();
    };
    ASSERT_EQ(Push(""), PushOutcome::Success) << ui_.calls.back();
    if (save) {
      EXPECT_NE(fileAtStart.find("\"password_enc\""), std::string::npos) << fileAtStart;
      EXPECT_EQ(fileAtStart.find(kPassword), std::string::npos) << "stored in the clear";
      auto loaded = config::LoadClientConfig(path_);
      ASSERT_TRUE(loaded.ok());
      EXPECT_EQ(loaded->config->Pairings.front()->SavedPassword, kPassword);
    } else {
      EXPECT_EQ(fileAtStart, "<none>");
      EXPECT_TRUE(Pairing()->SavedPassword.empty());
      EXPECT_EQ(File().find("\"password_enc\""), std::string::npos);
    }
  }
}

// Catches a wrong success text, the stamp saved after the box (or not at
// all), a refresh posted after the box, a second push that uploads again,
// and replaced files not counted as uploaded.
TEST_F(PerformSyncTest, SuccessStampsSavesRefreshesThenShowsTheExactText) {
  Start("PS-OK");
  SetManagerHwnd(0x4242);
  std::string fileAtBox;
  auto outcome = Push(kPassword);
  SetManagerHwnd(0);
  ASSERT_EQ(outcome, PushOutcome::Success) << ui_.calls.back();
  ASSERT_EQ(ui_.calls.size(), 3u);
  EXPECT_EQ(ui_.calls[0], "progress");
  EXPECT_EQ(ui_.owner, 0x4242u);
  EXPECT_EQ(ui_.calls[1], "refresh:" + std::to_string(0x4242));

  const std::string head = "info|Sync Complete|Synchronization Successful!\n\nPairing: Docs\nHost Target: " +
                           host_->target.path.string() + "\nConnection: Direct LAN (" +
                           host_->server->ListenAddress() + ")\n\n";
  const std::string& box = ui_.calls[2];
  ASSERT_EQ(box.rfind(head, 0), 0u) << box;
  EXPECT_TRUE(std::regex_match(
      box.substr(head.size()),
      std::regex("Files Up-to-Date : 0\nFiles Uploaded   : 2 \\(2\\.93 KB\\)\nObsolete Deleted : 0\n"
                 "Duration         : [0-9]+\\.[0-9]{2}s\n\nThe host target folder now 100% mirrors "
                 "your local folder\\.")))
      << box;

  EXPECT_TRUE(std::regex_match(Pairing()->LastSync,
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << Pairing()->LastSync;
  EXPECT_NE(File().find("\"last_sync\": \"" + Pairing()->LastSync + "\""), std::string::npos)
      << File();
  EXPECT_EQ(File().find("password_enc"), std::string::npos) << "-pwd must never be stored";
  EXPECT_EQ(Snapshot(host_->target.path), Snapshot(src_.path));

  // Nothing changed: nothing goes up. Then one file replaced: its bytes go
  // up, and the count of created files stays 0.
  for (const auto& [change, line] :
       {std::pair<bool, std::string>{false, "Files Up-to-Date : 2\nFiles Uploaded   : 0 (0 B)\n"},
        std::pair<bool, std::string>{true, "Files Up-to-Date : 1\nFiles Uploaded   : 0 (6 B)\n"}}) {
    SCOPED_TRACE(line);
    if (change) WriteFile(src_.path / "a.txt", "alpha2");
    ui_ = RecordingUi();
    ASSERT_EQ(Push(kPassword), PushOutcome::Success) << ui_.calls.back();
    EXPECT_EQ(ui_.calls.size(), 2u);  // no manager: no refresh
    EXPECT_NE(ui_.calls.back().find(line), std::string::npos) << ui_.calls.back();
  }
}

// Catches a refused -pwd that leaves the saved password in the file, a
// failure shown with another text, or a failed push that stamps LastSync.
TEST_F(PerformSyncTest, RefusedPasswordRemovesTheSavedOne) {
  Start("PS-REFUSED");
  Pairing()->SavedPassword = kPassword;
  ASSERT_TRUE(config::SaveClientConfig(path_, *cfg_).ok());
  ASSERT_NE(File().find("password_enc"), std::string::npos);
  EXPECT_EQ(Push("not the password"), PushOutcome::Failed);
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{
                           "progress", "error|Sync Failed|host rejected password: invalid password"}));
  EXPECT_EQ(File().find("password_enc"), std::string::npos) << File();
  EXPECT_EQ(Pairing()->LastSync, "Never");
  EXPECT_NE(File().find("\"last_sync\": \"Never\""), std::string::npos);
}

// Catches a cancel shown as a failure, or a cancelled push that stamps
// LastSync.
TEST_F(PerformSyncTest, CancelShowsSyncCancelled) {
  host::Faults faults;
  ASSERT_TRUE(host::ParseFault("manifest:stall", &faults).ok());
  Start("PS-CANCEL", faults);
  ui_.cancelAtDetail = "Receiving synchronization plan from Host...";
  EXPECT_EQ(Push(kPassword), PushOutcome::Cancelled);
  EXPECT_EQ(ui_.calls, (std::vector<std::string>{
                           "progress", "info|Sync Cancelled|The file sync was cancelled by the "
                                       "user. No files were corrupted."}));
  EXPECT_EQ(Pairing()->LastSync, "Never");
  EXPECT_FALSE(fs::exists(path_));
}

// Catches a wrong duration rounding, count or byte format in the success
// text.
TEST(SuccessTextTest, Rows) {
  struct Row {
    std::int64_t created, updated, bytes, ns;
    const char* uploaded;
    const char* duration;
  };
  const Row rows[] = {
      {3, 2, 1536, 1234567890, "Files Uploaded   : 3 (1.50 KB)", "Duration         : 1.23s"},
      {0, 0, 0, 0, "Files Uploaded   : 0 (0 B)", "Duration         : 0.00s"},
      {1, 0, 1048575, 59999999999, "Files Uploaded   : 1 (1024.00 KB)", "Duration         : 60.00s"},
      {0, 1, 1023, 5000000, "Files Uploaded   : 0 (1023 B)", "Duration         : 0.01s"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.uploaded);
    push::PushOutputs out;
    out.hostTarget = "D:\\Mirror";
    out.connectionLabel = "relay (1.2.3.4:8444)";
    out.summary.FilesCreated = r.created;
    out.summary.FilesUpdated = r.updated;
    out.summary.FilesUpToDate = 7;
    out.summary.FilesDeleted = 4;
    out.summary.BytesTransfer = r.bytes;
    out.durationNs = r.ns;
    EXPECT_EQ(SuccessText("Docs", out),
              std::string("Synchronization Successful!\n\nPairing: Docs\nHost Target: D:\\Mirror\n"
                          "Connection: relay (1.2.3.4:8444)\n\nFiles Up-to-Date : 7\n") +
                  r.uploaded + "\nObsolete Deleted : 4\n" + r.duration +
                  "\n\nThe host target folder now 100% mirrors your local folder.");
  }
}

// Catches relative paths left relative or uncleaned.
TEST(AbsolutePathTest, Rows) {
  const std::string cwd = fs::current_path().string();
  const std::pair<std::string, std::string> rows[] = {
      {"docs", cwd + "/docs"},
      {"./a/../b/", cwd + "/b"},
      {"/srv//x/./y/", "/srv/x/y"},
      {"/", "/"},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(in);
    auto r = AbsolutePath(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, want);
  }
  EXPECT_FALSE(AbsolutePath("").ok());
}

}  // namespace
}  // namespace nimbrel::app
