// Helpers for the Host's tests: temporary folders, a snapshot of a folder
// tree, and a Host served in-process on loopback.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "push_driver.h"
#include "server.h"

namespace nimbrel::host::testing {

namespace fs = std::filesystem;

// Makes a fresh directory under /tmp from a template and deletes it with everything in it on
// destruction, ignoring removal errors.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/nimbrel-host-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string ReadFileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry below `root`, links not followed: "d" for a folder, "l:<target>"
// for a link, "f:<mtime ns>:<content>" for a file.
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Keys are paths relative to root, kept sorted by the map, so two snapshots compare entry by
    // entry with ==.
    std::string rel = fs::relative(it->path(), root).string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
      // A link is recorded only by its target, and nothing beneath it is walked.
      it.disable_recursion_pending();
    } else if (fs::is_directory(st)) {
      out[rel] = "d";
    } else {
      struct stat s;
      ::lstat(it->path().c_str(), &s);
      // Seconds and nanoseconds are folded into one count. For example, 2 s and 5 ns give
      // 2000000005, so a changed modification time alters the entry even when the content is the
      // same.
      long long ns = static_cast<long long>(s.st_mtim.tv_sec) * 1000000000LL + s.st_mtim.tv_nsec;
      out[rel] = "f:" + std::to_string(ns) + ":" + ReadFileText(it->path());
    }
  }
  return out;
}

inline const std::string kPassword = "correct horse";
inline const std::string kSyncKey = "TESTKEY";

// A Host on 127.0.0.1 serving `target`, stopped on destruction.
struct LocalHost {
  // Declared before server, so it is destroyed after it and the state folder outlives the server
  // using it.
  TempDir state;
  std::unique_ptr<HostServer> server;

  explicit LocalHost(const fs::path& target, Faults faults = {},
                     std::chrono::milliseconds idle = std::chrono::seconds(5)) {
    ServerConfig c;
    c.target = target.string();
    // Port 0 lets the system pick a free port, and Push reads the bound address back from the
    // server.
    c.listen = "127.0.0.1:0";
    c.state_dir = (state.path / "state").string();
    c.session.password = kPassword;
    c.session.sync_key = kSyncKey;
    c.session.host_name = "test-host";
    c.session.idle_timeout = idle;
    c.session.faults = std::move(faults);
    auto s = HostServer::Start(std::move(c), nullptr);
    // A failed start throws, so a constructed LocalHost always holds a started server.
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
  }

  // Runs one push to the server's actual address with the shared sync key. A test can pass another
  // password to check refusal. The connection is closed either way, and the push result wins over
  // any close failure.
  Result<PushOutcome> Push(const fs::path& source, const std::string& password = kPassword) {
    auto conn = DialHostTLS(server->ListenAddress());
    if (!conn) return conn.error();
    PushParams p;
    p.source = source.string();
    p.password = password;
    p.sync_key = kSyncKey;
    auto r = RunPush(**conn, p);
    (void)(*conn)->Close();
    return r;
  }
};

}  // namespace nimbrel::host::testing
