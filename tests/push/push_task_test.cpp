// The push task end to end: nimbrel-devserver for the look-up, a real Host
// on loopback, real TLS, real folders.
#include "push/push_task.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "config/config.h"
#include "push_test_support.h"
#include "transport/socket.h"
#include "twserver/twserver.h"

namespace nimbrel::push {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using host::testing::ReadFileText;
using host::testing::Snapshot;
using host::testing::WriteFile;
using testing::MakeConfig;
using testing::RecordingView;
using testing::RegisteredHost;
using testing::TempDir;
using testing::World;

// Shared by the tests; its devserver is stopped when the program exits.
World& TheWorld() {
  static World w;
  return w;
}

// Waits (bounded) until the server reports `key` online.
void WaitOnline(const std::string& key) {
  for (int i = 0; i < 100; ++i) {
    auto r = twserver::LookupHost(TheWorld().server->URL(), key);
    if (r && r->IsOnline) return;
    std::this_thread::sleep_for(50ms);
  }
  FAIL() << "Host " << key << " never came online";
}

struct PushRun {
  Status result = Ok;
  PushOutputs out;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
};

PushRun RunPush(const std::shared_ptr<config::ClientConfig>& cfg, const std::string& password,
                const std::string& configPath, const PushDeps& deps = DefaultPushDeps()) {
  PushRun run;
  status::SyncStatusController c(run.view);
  PushInputs in{cfg, cfg->Pairings.front(), password, configPath};
  run.result = runPushTask(c, in, &run.out, deps);
  return run;
}

void MakeSampleTree(const fs::path& src) {
  WriteFile(src / "a.txt", "alpha");
  WriteFile(src / "sub dir" / "b.txt", std::string(200000, 'b'));
  WriteFile(src / "sub dir" / "deeper" / "Ünïcödé ñame.txt", "unicode");
  WriteFile(src / "empty.bin", "");
  fs::create_directories(src / "empty folder");
}

// Catches a push that does not mirror (deletions, empty folders, odd names),
// wrong texts on the way, or a second push that uploads again.
TEST(PushTaskTest, MirrorsThenUploadsNothing) {
  const std::string key = "PUSH-OK";
  RegisteredHost host(TheWorld(), key);
  WaitOnline(key);
  TempDir src, cfgDir;
  MakeSampleTree(src.path);
  WriteFile(host.target.path / "stale.txt", "to be deleted");
  fs::create_directories(host.target.path / "stale dir" / "inner");
  auto cfg = MakeConfig(TheWorld(), key, src.path);

  auto first = RunPush(cfg, host::testing::kPassword, (cfgDir.path / "c.json").string());
  ASSERT_TRUE(first.result.ok()) << first.result.error().Message();
  EXPECT_EQ(first.out.connectionLabel, "Direct LAN (" + host.server->ListenAddress() + ")");
  EXPECT_EQ(first.out.hostTarget, host.target.path.string());
  EXPECT_EQ(first.out.summary.FilesCreated, 4);
  EXPECT_EQ(first.out.summary.FilesDeleted, 1);
  EXPECT_GT(first.out.durationNs, 0);

  auto snap = Snapshot(host.target.path);
  auto want = Snapshot(src.path);
  EXPECT_EQ(snap, want);

  std::vector<std::string> phases = first.view->Of("phase");
  std::vector<std::string> expectedPhases = {
      "Connecting to Host...",     "Scanning Local Folder...", "Connecting to Host...",
      "Analyzing Differences...",  "Uploading Files to Host...", "Finalizing...",
      "Sync Complete!"};
  EXPECT_EQ(phases, expectedPhases);
  auto details = first.view->Of("detail");
  EXPECT_NE(std::find(details.begin(), details.end(), "Scan complete: 4 files (195.32 KB) found"),
            details.end());
  EXPECT_NE(std::find(details.begin(), details.end(), "Uploading: a.txt"), details.end());
  EXPECT_EQ(first.view->Of("progress").back(), "1000");

  auto second = RunPush(cfg, host::testing::kPassword, (cfgDir.path / "c.json").string());
  ASSERT_TRUE(second.result.ok()) << second.result.error().Message();
  EXPECT_EQ(second.out.summary.FilesCreated, 0);
  EXPECT_EQ(second.out.summary.FilesUpToDate, 4);
  auto d2 = second.view->Of("detail");
  EXPECT_NE(std::find(d2.begin(), d2.end(), "All files are up to date! Cleaning up obsolete files..."),
            d2.end());
}

// One row per failure of the exchange: the Host's fault option makes each
// happen, and the push must fail with the right text, never succeed.
TEST(PushTaskTest, FailureRows) {
  struct Row {
    const char* fault;
    const char* prefix;    // the failure text starts with this
    const char* contains;  // and holds this
  };
  const Row rows[] = {
      {"hello:error", "failed reading authentication response: remote error: ", ""},
      {"hello:close", "failed reading authentication response: ", ""},
      {"manifest:error", "failed receiving sync plan: remote error: ", ""},
      {"manifest:close", "failed receiving sync plan: ", ""},
      {"file:error", "failed receiving file ack for a.txt: remote error: ", ""},
      {"finish:error", "failed receiving summary from host: remote error: ", ""},
      {"finish:close", "failed receiving summary from host: ", ""},
      {"ack-fail:a.txt", "the Host did not complete the sync", "- a.txt"},
      {"summary-fail", "the Host did not complete the sync", "Host reported"},
  };
  TempDir src, cfgDir;
  WriteFile(src.path / "a.txt", "alpha");
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    const std::string key = "PUSH-FAIL-" + std::to_string(n++);
    host::Faults faults;
    ASSERT_TRUE(host::ParseFault(row.fault, &faults).ok());
    RegisteredHost host(TheWorld(), key, faults);
    WaitOnline(key);
    auto cfg = MakeConfig(TheWorld(), key, src.path);
    auto run = RunPush(cfg, host::testing::kPassword, (cfgDir.path / "c.json").string());
    ASSERT_FALSE(run.result.ok());
    const std::string& msg = run.result.error().Message();
    EXPECT_EQ(msg.rfind(row.prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find(row.contains), std::string::npos) << msg;
    EXPECT_FALSE(run.result.error().Is(status::ErrSyncCancelled));
  }
}

// Catches a refused password that stays saved (and so is retried forever).
TEST(PushTaskTest, RefusedPasswordIsRemovedFromTheFile) {
  const std::string key = "PUSH-PWD";
  RegisteredHost host(TheWorld(), key);
  WaitOnline(key);
  TempDir src, cfgDir;
  WriteFile(src.path / "a.txt", "alpha");
  auto cfg = MakeConfig(TheWorld(), key, src.path);
  const std::string path = (cfgDir.path / "c.json").string();
  cfg->Pairings.front()->SavedPassword = "wrong";
  ASSERT_TRUE(config::SaveClientConfig(path, *cfg).ok());
  ASSERT_NE(ReadFileText(path).find("password_enc"), std::string::npos);

  auto run = RunPush(cfg, "wrong", path);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().Message(), "host rejected password: invalid password");
  EXPECT_EQ(ReadFileText(path).find("password_enc"), std::string::npos);
  EXPECT_TRUE(cfg->Pairings.front()->SavedPassword.empty());
  EXPECT_TRUE(Snapshot(host.target.path).empty());
}

// The look-up's failure and offline texts, byte for byte.
TEST(PushTaskTest, LookupFailureAndOfflineTexts) {
  TempDir src, cfgDir;
  auto cfg = MakeConfig(TheWorld(), "NO-SUCH-HOST", src.path);
  auto run = RunPush(cfg, "x", (cfgDir.path / "c.json").string());
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().Message().rfind("could not locate Host for \"Docs\": ", 0), 0u)
      << run.result.error().Message();
  EXPECT_NE(run.result.error().Message().find(
                "\n\nPlease ensure host.exe is running on the Host computer"),
            std::string::npos);

  PushDeps deps = DefaultPushDeps();
  deps.lookupHost = [](std::string_view, std::string_view) -> Result<twserver::HostLookupResponse> {
    twserver::HostLookupResponse r;
    r.OK = true;
    r.IsOnline = false;
    r.SecondsSinceSeen = 125;
    return r;
  };
  auto offline = RunPush(cfg, "x", (cfgDir.path / "c.json").string(), deps);
  ASSERT_FALSE(offline.result.ok());
  EXPECT_EQ(offline.result.error().Message(),
            "the Host for \"Docs\" is currently OFFLINE (last seen: 2 minute(s) ago)\n\nPlease "
            "ensure host.exe is running on the Host computer and connected to the internet");
}

TEST(PushTaskTest, LastSeenText) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "more than a minute ago"},  {-5, "more than a minute ago"},
      {1, "1 seconds ago"},           {59, "59 seconds ago"},
      {60, "1 minute(s) ago"},        {86399, "1439 minute(s) ago"},
      {86400, "more than a minute ago"},
  };
  for (const auto& [s, want] : rows) {
    SCOPED_TRACE(s);
    EXPECT_EQ(LastSeenText(s), want);
  }
}

// Catches a cancel that is reported as a network failure, or that does not
// interrupt a blocked read: the Host stalls after the hello, the user
// cancels, the task must end at once with ErrSyncCancelled.
TEST(PushTaskTest, CancelWhileHostStallsIsCancelled) {
  const char* stages[] = {"hello:stall", "manifest:stall", "finish:stall"};
  TempDir src, cfgDir;
  WriteFile(src.path / "a.txt", "alpha");
  int n = 0;
  for (const char* stage : stages) {
    SCOPED_TRACE(stage);
    const std::string key = "PUSH-STALL-" + std::to_string(n++);
    host::Faults faults;
    ASSERT_TRUE(host::ParseFault(stage, &faults).ok());
    RegisteredHost host(TheWorld(), key, faults);
    WaitOnline(key);
    auto cfg = MakeConfig(TheWorld(), key, src.path);
    auto view = std::make_shared<RecordingView>();
    status::SyncStatusController c(view);
    PushOutputs out;
    PushInputs in{cfg, cfg->Pairings.front(), host::testing::kPassword,
                  (cfgDir.path / "c.json").string()};
    auto fut = std::async(std::launch::async, [&] { return runPushTask(c, in, &out); });
    // Cancel once the task is waiting on the Host.
    const std::string waitingFor = std::string(stage) == "hello:stall" ? "Authenticating with Host..."
                                 : std::string(stage) == "manifest:stall"
                                     ? "Receiving synchronization plan from Host..."
                                     : "Host is verifying files and applying sync changes...";
    for (int i = 0; i < 200; ++i) {
      auto d = view->Of("detail");
      if (!d.empty() && d.back() == waitingFor) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    c.Cancel();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    Status s = fut.get();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(status::ErrSyncCancelled)) << s.error().Message();
  }
}

// A cancel pressed while the look-up of an offline Host is under way is not
// a cancel: the OFFLINE text is what the user sees.
TEST(PushTaskTest, CancelDuringLookupOfOfflineHostReportsOffline) {
  TempDir src, cfgDir;
  auto cfg = MakeConfig(TheWorld(), "OFF", src.path);
  status::SyncStatusController c;
  PushDeps deps = DefaultPushDeps();
  deps.lookupHost = [&c](std::string_view, std::string_view) -> Result<twserver::HostLookupResponse> {
    c.Cancel();
    twserver::HostLookupResponse r;
    r.OK = true;
    return r;
  };
  PushOutputs out;
  PushInputs in{cfg, cfg->Pairings.front(), "x", (cfgDir.path / "c.json").string()};
  Status s = runPushTask(c, in, &out, deps);
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().Is(status::ErrSyncCancelled));
  EXPECT_NE(s.error().Message().find("is currently OFFLINE"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::push

namespace nimbrel::push {
namespace {

// The failures before the exchange starts, one row each: the scan, no route
// at all, and a peer that does not speak TLS. The look-up reply is given, the
// rest is real.
TEST(PushTaskTest, FailuresBeforeTheExchange) {
  // A port with nothing behind it.
  auto probe = transport::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe.ok());
  const std::string dead = std::to_string(probe->Port());
  probe->Close();
  // A peer that answers a TLS hello with plain text and hangs up.
  auto plain = transport::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(plain.ok());
  const std::string plainPort = std::to_string(plain->Port());
  std::thread server([&] {
    for (int i = 0; i < 1; ++i) {
      auto c = plain->Accept();
      if (!c) return;
      const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
      (void)(*c)->Write(reply, sizeof reply - 1);
      (void)(*c)->Close();
    }
  });

  TempDir src, cfgDir;
  WriteFile(src.path / "a.txt", "alpha");
  struct Row {
    const char* name;
    std::string source;
    std::string port;
    std::string prefix;  // the failure starts with this
    std::string suffix;  // and ends with this
  };
  const Row rows[] = {
      {"scan", (src.path / "missing").string(), dead, "failed scanning local folder: ", ""},
      {"no route", src.path.string(), dead,
       "could not connect to host at 127.0.0.1:" + dead + ": unable to reach host on LAN (127.0.0.1:" +
           dead + "), Public IP (127.0.0.1:" + dead +
           "), or Coturn Relay: WebRTC route is not available in this build",
       "\n\nTips:\n- Make sure host.exe is running.\n- Ensure Windows Firewall allows port " + dead},
      {"not tls", src.path.string(), plainPort, "failed TLS handshake with host: ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cfg = MakeConfig(TheWorld(), "GIVEN", row.source);
    PushDeps deps = DefaultPushDeps();
    const std::int64_t port = std::stoll(row.port);
    deps.lookupHost = [port](std::string_view, std::string_view key)
        -> Result<twserver::HostLookupResponse> {
      twserver::HostLookupResponse r;
      r.OK = true;
      r.IsOnline = true;
      r.SyncKey = std::string(key);
      r.HostLanIP = "127.0.0.1";
      r.HostPublicIP = "127.0.0.1";
      r.HostPort = port;
      return r;
    };
    auto run = RunPush(cfg, "x", (cfgDir.path / "c.json").string(), deps);
    ASSERT_FALSE(run.result.ok());
    const std::string& msg = run.result.error().Message();
    EXPECT_EQ(msg.rfind(row.prefix, 0), 0u) << msg;
    EXPECT_TRUE(msg.size() >= row.suffix.size() &&
                msg.compare(msg.size() - row.suffix.size(), row.suffix.size(), row.suffix) == 0)
        << msg;
  }
  plain->Close();
  server.join();
}

}  // namespace
}  // namespace nimbrel::push
