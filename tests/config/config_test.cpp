#include "config/config.h"

#include <gtest/gtest.h>

#include "base/json.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace nimbrel::config {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards. On Linux the user's secret
// key is kept inside it too, so tests never touch a real key.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("nimbrel-config-test-" + std::to_string(rd()));
    fs::create_directories(dir_);
#ifndef _WIN32
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
#endif
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream f(fs::path(path), std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(fs::path(path), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != "xdg") names.push_back(e.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
};

std::shared_ptr<ClientPairing> MakePairing(std::string key, std::string name = "n") {
  auto p = std::make_shared<ClientPairing>();
  p->ID = "7";
  p->Name = std::move(name);
  p->SyncKey = std::move(key);
  p->SourceFolder = "C:\\Data";
  p->CreatedAt = "2024-01-02 03:04";
  p->LastSync = "Never";
  return p;
}

// Catches members out of order, a wrong indent, a trailing newline, raw
// "<>&", a "password_enc" written when empty, or legacy keys written out.
TEST_F(ConfigTest, WritesTheFileLayoutByteForByte) {
  ClientConfig cfg;
  cfg.ServerURL = "https://x.example/syncconn/?a=1&b=<2>";
  cfg.TimeoutSeconds = 30;
  cfg.DryRun = true;
  cfg.LegacySyncKey = "OLD";
  cfg.LegacySourceFolder = "C:\\Old";
  cfg.LegacyHostAddress = "10.0.0.1:1";
  auto a = MakePairing("ABC-123", "Docs & <Stuff>");
  a->SourceFolder = "C:\\Users\\me\\Docs";
  a->LastSync = "2024-05-06 07:08:09";
  a->PasswordEnc = "ENC:DPAPI:AAAA";
  cfg.Pairings.push_back(a);
  cfg.Pairings.push_back(MakePairing("XYZ"));

  const std::string expected =
      "{\n"
      "  \"pairings\": [\n"
      "    {\n"
      "      \"id\": \"7\",\n"
      "      \"name\": \"Docs \\u0026 \\u003cStuff\\u003e\",\n"
      "      \"sync_key\": \"ABC-123\",\n"
      "      \"source_folder\": \"C:\\\\Users\\\\me\\\\Docs\",\n"
      "      \"created_at\": \"2024-01-02 03:04\",\n"
      "      \"last_sync\": \"2024-05-06 07:08:09\",\n"
      "      \"password_enc\": \"ENC:DPAPI:AAAA\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"7\",\n"
      "      \"name\": \"n\",\n"
      "      \"sync_key\": \"XYZ\",\n"
      "      \"source_folder\": \"C:\\\\Data\",\n"
      "      \"created_at\": \"2024-01-02 03:04\",\n"
      "      \"last_sync\": \"Never\"\n"
      "    }\n"
      "  ],\n"
      "  \"server_url\": \"https://x.example/syncconn/?a=1\\u0026b=\\u003c2\\u003e\",\n"
      "  \"timeout_seconds\": 30,\n"
      "  \"dry_run\": true\n"
      "}";
  EXPECT_EQ(SerializeClientConfig(cfg), expected);
  // The legacy fields stay in memory.
  EXPECT_EQ(cfg.LegacySyncKey, "OLD");
}

// Catches a default configuration saved with a wrong shape: the first save
// of a fresh install writes exactly this.
TEST_F(ConfigTest, SavesDefaultsExactly) {
  auto loaded = LoadClientConfig(Path("client-config.json"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_TRUE(SaveClientConfig(Path("client-config.json"), *loaded->config));
  EXPECT_EQ(Read(Path("client-config.json")),
            "{\n  \"pairings\": [],\n  \"server_url\": \"" + std::string(kDefaultServerURL) +
                "\",\n  \"timeout_seconds\": 10,\n  \"dry_run\": false\n}");
  EXPECT_TRUE(std::string(kDefaultServerURL).starts_with("https://"));
  EXPECT_TRUE(std::string(kDefaultServerURL).ends_with("/syncconn/"));
}

// Catches a missing file treated as an error, or a file created by loading.
TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto loaded = LoadClientConfig(Path("sub/client-config.json"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(loaded->notFound);
  EXPECT_TRUE(loaded->config->Pairings.empty());
  EXPECT_EQ(loaded->config->ServerURL, kDefaultServerURL);
  EXPECT_EQ(loaded->config->TimeoutSeconds, 10);
  EXPECT_FALSE(loaded->config->DryRun);
  EXPECT_TRUE(Entries().empty());
}

// One row per reading rule: case-insensitive keys with an exact match
// winning, unknown keys ignored, nulls keeping defaults.
TEST_F(ConfigTest, ReadsLeniently) {
  struct Case {
    const char* json;
    const char* server;
    std::int64_t timeout;
    bool dry;
    std::size_t pairings;
  };
  const std::string def(kDefaultServerURL);
  const Case cases[] = {
      {"{}", def.c_str(), 10, false, 0},
      {R"({"SERVER_URL":"https://a/","Timeout_Seconds":5,"DRY_RUN":true})", "https://a/", 5, true, 0},
      {R"({"server_url":"https://exact/","SERVER_URL":"https://fold/"})", "https://fold/", 10, false, 0},
      {R"({"SERVER_URL":"https://fold/","server_url":"https://exact/"})", "https://exact/", 10, false, 0},
      {R"({"server_url":null,"timeout_seconds":null,"dry_run":null,"pairings":null})", def.c_str(), 10, false, 0},
      {R"({"unknown":[1,2,{"x":1}],"timeout_seconds":0})", def.c_str(), 0, false, 0},
      {R"({"pairings":[{"SYNC_KEY":"K","Name":"N","extra":1},null]})", def.c_str(), 10, false, 1},
      {R"({"timeout_seconds":-3})", def.c_str(), -3, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Write(Path("c.json"), c.json);
    auto loaded = LoadClientConfig(Path("c.json"));
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_FALSE(loaded->notFound);
    EXPECT_EQ(loaded->config->ServerURL, c.server);
    EXPECT_EQ(loaded->config->TimeoutSeconds, c.timeout);
    EXPECT_EQ(loaded->config->DryRun, c.dry);
    EXPECT_EQ(loaded->config->Pairings.size(), c.pairings);
  }
  Write(Path("c.json"), R"({"pairings":[{"SYNC_KEY":"K","Name":"N","Last_Sync":"Never"}]})");
  auto loaded = LoadClientConfig(Path("c.json"));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->config->Pairings.size(), 1u);
  EXPECT_EQ(loaded->config->Pairings[0]->SyncKey, "K");
  EXPECT_EQ(loaded->config->Pairings[0]->Name, "N");
  EXPECT_EQ(loaded->config->Pairings[0]->LastSync, "Never");
}

// Catches malformed files accepted (or values coerced) instead of failing
// the load with the documented text.
TEST_F(ConfigTest, RejectsMalformedFiles) {
  const char* cases[] = {
      "",
      "{",
      "[]",
      "null x",
      R"({"timeout_seconds":"10"})",
      R"({"timeout_seconds":1.5})",
      R"({"timeout_seconds":18446744073709551615})",
      R"({"dry_run":"yes"})",
      R"({"server_url":5})",
      R"({"pairings":{}})",
      R"({"pairings":[5]})",
      R"({"pairings":[{"sync_key":7}]})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Write(Path("c.json"), c);
    auto loaded = LoadClientConfig(Path("c.json"));
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Message().starts_with("invalid JSON in client config: "))
        << loaded.error().Message();
    ASSERT_NE(loaded.error().Cause(), nullptr);
  }
}

// Catches an unreadable file mistaken for a missing one.
TEST_F(ConfigTest, UnreadableFileIsAnError) {
  fs::create_directories(dir_ / "adir");
  auto loaded = LoadClientConfig(Path("adir"));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Message().starts_with("could not read client config: "))
      << loaded.error().Message();
}

// Catches "pairings": null turned into [] by a save, or kept null after a
// pairing was added.
TEST_F(ConfigTest, NullPairingsStayNullUntilOneIsAdded) {
  Write(Path("c.json"), R"({"pairings":null})");
  auto loaded = LoadClientConfig(Path("c.json"));
  ASSERT_TRUE(loaded);
  ClientConfig& cfg = *loaded->config;
  ASSERT_TRUE(SaveClientConfig(Path("c.json"), cfg));
  EXPECT_TRUE(Read(Path("c.json")).starts_with("{\n  \"pairings\": null,\n")) << Read(Path("c.json"));
  cfg.AddOrUpdatePairing(MakePairing("K"));
  ASSERT_TRUE(cfg.RemovePairing("K"));
  ASSERT_TRUE(SaveClientConfig(Path("c.json"), cfg));
  EXPECT_TRUE(Read(Path("c.json")).starts_with("{\n  \"pairings\": [],\n")) << Read(Path("c.json"));
}

// Catches a wrong migrated label, a migration that runs beside existing
// pairings, or legacy keys that survive the next save.
TEST_F(ConfigTest, MigratesTheSingleFolderLayout) {
  struct Case {
    const char* folder;
    const char* name;
  };
  const Case cases[] = {
      {"C:\\Users\\me\\Docs", "Docs"},
      {"C:\\Users\\me\\Docs\\\\", "Docs"},
      {"D:/work/Docs/", "Docs"},
      {"/home/me/Docs", "Docs"},
      {"\\\\server\\share\\Team", "Team"},
      {"Docs", "Docs"},
      {"C:\\", "Primary Sync Folder"},
      {"C:", "Primary Sync Folder"},
      {"\\\\server\\share", "Primary Sync Folder"},
      {"\\\\server\\share\\", "Primary Sync Folder"},
      {"", "Primary Sync Folder"},
      {".", "Primary Sync Folder"},
      {"/", "Primary Sync Folder"},
      {"\\", "Primary Sync Folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    json::Value doc = json::Value::object();
    doc["sync_key"] = "  key-1 ";
    doc["host_address"] = "1.2.3.4:5";
    doc["source_folder"] = c.folder;
    const std::string text = json::Compact(doc);
    Write(Path("c.json"), text);
    auto before = std::chrono::system_clock::now();
    auto loaded = LoadClientConfig(Path("c.json"));
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    ClientConfig& cfg = *loaded->config;
    ASSERT_EQ(cfg.Pairings.size(), 1u);
    const ClientPairing& p = *cfg.Pairings[0];
    EXPECT_EQ(p.ID, "1");
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.SyncKey, "  key-1 ");
    EXPECT_EQ(p.SourceFolder, c.folder);
    EXPECT_EQ(p.LastSync, "Never");
    EXPECT_TRUE(p.CreatedAt == FormatLocalTime(before, false) ||
                p.CreatedAt == FormatLocalTime(after, false))
        << p.CreatedAt;
    EXPECT_EQ(p.CreatedAt.size(), 16u);
    EXPECT_TRUE(p.PasswordEnc.empty());
    EXPECT_EQ(cfg.LegacySyncKey, "  key-1 ");
    EXPECT_EQ(cfg.LegacyHostAddress, "1.2.3.4:5");

    ASSERT_TRUE(SaveClientConfig(Path("c.json"), cfg));
    std::string saved = Read(Path("c.json"));
    EXPECT_EQ(saved.find("host_address"), std::string::npos);
    EXPECT_EQ(saved.find("\n  \"sync_key\""), std::string::npos);
    EXPECT_EQ(saved.find("\n  \"source_folder\""), std::string::npos);
    auto again = LoadClientConfig(Path("c.json"));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->config->Pairings.size(), 1u);
    EXPECT_EQ(again->config->Pairings[0]->Name, c.name);
    EXPECT_EQ(again->config->Pairings[0]->CreatedAt, p.CreatedAt);
  }

  // Beside a non-empty list there is no migration, and the legacy keys go.
  Write(Path("c.json"), R"({"sync_key":"OLD","source_folder":"C:\\Old","pairings":[{"sync_key":"NEW"}]})");
  auto loaded = LoadClientConfig(Path("c.json"));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->config->Pairings.size(), 1u);
  EXPECT_EQ(loaded->config->Pairings[0]->SyncKey, "NEW");
  ASSERT_TRUE(SaveClientConfig(Path("c.json"), *loaded->config));
  EXPECT_EQ(Read(Path("c.json")).find("OLD"), std::string::npos);
}

// Catches sync keys compared exactly, case-folded only in ASCII, or trimmed
// only of ASCII blanks; and list operations that touch more than the first
// match or move pairings.
TEST_F(ConfigTest, ListOperationsMatchKeysTrimmedAndUpperCased) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case keys[] = {
      {"ABC-123", "abc-123", true},
      {" \tabc-123\n", "ABC-123", true},
      {"\xC2\xA0" "abc\xE3\x80\x80", "ABC", true},  // NBSP and ideographic space
      {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7", true},  // ключ / КЛЮЧ
      {"ABC 123", "ABC123", false},
      {"ABC", "ABD", false},
      {"", "  ", true},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(std::string(k.a) + " | " + k.b);
    EXPECT_EQ(SyncKeysEqual(k.a, k.b), k.equal);
  }

  ClientConfig cfg;
  auto first = MakePairing("AAA", "first");
  auto second = MakePairing("BBB", "second");
  auto dup = MakePairing("bbb", "dup");
  cfg.Pairings = {first, second, dup};

  EXPECT_EQ(cfg.FindPairing("  bbb "), second);  // the stored object itself
  EXPECT_EQ(cfg.FindPairing("CCC"), nullptr);
  EXPECT_EQ(ClientConfig().FindPairing(""), nullptr);

  auto replacement = MakePairing(" Bbb", "replacement");
  cfg.AddOrUpdatePairing(replacement);
  ASSERT_EQ(cfg.Pairings.size(), 3u);
  EXPECT_EQ(cfg.Pairings[1], replacement);
  EXPECT_EQ(cfg.Pairings[2], dup);

  auto added = MakePairing("CCC", "added");
  cfg.AddOrUpdatePairing(added);
  ASSERT_EQ(cfg.Pairings.size(), 4u);
  EXPECT_EQ(cfg.Pairings[3], added);

  EXPECT_FALSE(cfg.RemovePairing("ZZZ"));
  EXPECT_EQ(cfg.Pairings.size(), 4u);
  EXPECT_TRUE(cfg.RemovePairing("bbb"));
  ASSERT_EQ(cfg.Pairings.size(), 3u);
  EXPECT_EQ(cfg.Pairings[0], first);
  EXPECT_EQ(cfg.Pairings[1], dup);  // a later equal key stays
  EXPECT_EQ(cfg.Pairings[2], added);

  // A blank key finds the first blank-keyed pairing.
  cfg.Pairings.push_back(MakePairing("", "blank"));
  ASSERT_NE(cfg.FindPairing(" "), nullptr);
  EXPECT_EQ(cfg.FindPairing(" ")->Name, "blank");
}

// Catches a saved password written in plain text, one not recovered on
// load, a "password_enc" kept after the password was cleared, or a value
// that cannot be unprotected failing the whole load.
TEST_F(ConfigTest, SavedPasswordsAreProtectedAtRest) {
  ClientConfig cfg;
  auto withPwd = MakePairing("AAA");
  withPwd->SavedPassword = "s3cret p\xC3\xA4ss";
  auto without = MakePairing("BBB");
  without->PasswordEnc = "ENC:DPAPI:stale";
  cfg.Pairings = {withPwd, without};

  ASSERT_TRUE(SaveClientConfig(Path("c.json"), cfg));
  const std::string first = Read(Path("c.json"));
  EXPECT_EQ(first.find("s3cret"), std::string::npos);
  EXPECT_TRUE(withPwd->PasswordEnc.starts_with("ENC:DPAPI:")) << withPwd->PasswordEnc;
  EXPECT_TRUE(without->PasswordEnc.empty());
  EXPECT_EQ(first.find("stale"), std::string::npos);
  EXPECT_NE(first.find("\"password_enc\": \"" + withPwd->PasswordEnc + "\""), std::string::npos);

  auto loaded = LoadClientConfig(Path("c.json"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config->Pairings[0]->SavedPassword, "s3cret p\xC3\xA4ss");
  EXPECT_EQ(loaded->config->Pairings[0]->PasswordEnc, withPwd->PasswordEnc);
  EXPECT_TRUE(loaded->config->Pairings[1]->SavedPassword.empty());

  // A second save protects anew: only the stored password differs.
  const std::string firstEnc = withPwd->PasswordEnc;
  ASSERT_TRUE(SaveClientConfig(Path("c.json"), cfg));
  std::string second = Read(Path("c.json"));
  EXPECT_NE(withPwd->PasswordEnc, firstEnc);
  std::string expected = first;
  expected.replace(expected.find(firstEnc), firstEnc.size(), withPwd->PasswordEnc);
  EXPECT_EQ(second, expected);

  // Damaged and plain-text stored values.
  Write(Path("c.json"),
        R"({"pairings":[{"sync_key":"A","password_enc":"ENC:DPAPI:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},)"
        R"({"sync_key":"B","password_enc":"hunter2"},{"sync_key":"C","password_enc":"ENC:DPAPI:!!"}]})");
  loaded = LoadClientConfig(Path("c.json"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto& ps = loaded->config->Pairings;
  EXPECT_TRUE(ps[0]->SavedPassword.empty());
  EXPECT_EQ(ps[0]->PasswordEnc, "ENC:DPAPI:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(ps[1]->SavedPassword, "hunter2");
  EXPECT_TRUE(ps[2]->SavedPassword.empty());
  ASSERT_TRUE(SaveClientConfig(Path("c.json"), *loaded->config));
  std::string saved = Read(Path("c.json"));
  EXPECT_EQ(saved.find("hunter2"), std::string::npos);
  EXPECT_EQ(saved.find("AAAAAAAAAAAAAAAAAAAA"), std::string::npos);
  EXPECT_TRUE(ps[1]->PasswordEnc.starts_with("ENC:DPAPI:"));
}

// Catches a save that leaves temporary files behind, fails to replace an
// existing file, or does not create the missing folders.
TEST_F(ConfigTest, SaveReplacesTheFileAndLeavesNothingElse) {
  const std::string path = Path("a/b/client-config.json");
  ClientConfig cfg;
  cfg.Pairings.push_back(MakePairing("AAA"));
  ASSERT_TRUE(SaveClientConfig(path, cfg));
  cfg.TimeoutSeconds = 99;
  ASSERT_TRUE(SaveClientConfig(path, cfg));
  EXPECT_EQ(Read(path), SerializeClientConfig(cfg));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "a" / "b")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"client-config.json"});
}

#ifndef _WIN32
// Catches a save that writes the file in place: a write that fails half
// way (here the file size limit, as a full disk would) must leave the
// previous file whole and no temporary file behind.
TEST_F(ConfigTest, FailedSaveKeepsThePreviousFile) {
  const std::string path = Path("client-config.json");
  ClientConfig cfg;
  cfg.Pairings.push_back(MakePairing("AAA", "precious"));
  ASSERT_TRUE(SaveClientConfig(path, cfg));
  const std::string before = Read(path);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(before.size() + 16), static_cast<rlim_t>(before.size() + 16)};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ClientConfig big;
    for (int i = 0; i < 200; ++i) big.Pairings.push_back(MakePairing("K" + std::to_string(i)));
    Status s = SaveClientConfig(path, big);
    ::_exit(s ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(Entries(), std::vector<std::string>{"client-config.json"});
}

// Catches an atomic replace that loosens a file the user restricted, or
// that replaces a symbolic link instead of the file it points at.
TEST_F(ConfigTest, SaveKeepsModeAndFollowsLinks) {
  const std::string real = Path("real.json");
  ClientConfig cfg;
  ASSERT_TRUE(SaveClientConfig(real, cfg));
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink(real, Path("link.json"));
  cfg.TimeoutSeconds = 42;
  ASSERT_TRUE(SaveClientConfig(Path("link.json"), cfg));
  EXPECT_TRUE(fs::is_symlink(Path("link.json")));
  EXPECT_EQ(Read(real), SerializeClientConfig(cfg));
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#else
// Catches a replace that fails without reporting, or that leaves its
// temporary file behind when the old file cannot be replaced (here another
// program holds it open without sharing delete access).
TEST_F(ConfigTest, FailedReplaceKeepsThePreviousFile) {
  const std::string path = Path("client-config.json");
  ClientConfig cfg;
  ASSERT_TRUE(SaveClientConfig(path, cfg));
  const std::string before = Read(path);
  HANDLE held = ::CreateFileW(fs::path(path).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  cfg.TimeoutSeconds = 5;
  Status s = SaveClientConfig(path, cfg);
  ::CloseHandle(held);
  EXPECT_FALSE(s);
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(Entries(), std::vector<std::string>{"client-config.json"});
}
#endif

}  // namespace
}  // namespace nimbrel::config
