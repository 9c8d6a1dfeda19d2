// Drives the Host's whole session handler with arbitrary client bytes against
// a small real target folder. When the first byte is odd, a valid hello
// (right proof) goes first, so the manifest, file and finish stages are
// reached. After every input: nothing outside the target changed and no
// temporary file is left in it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../protocol/test_stream.h"
#include "protocol/protocol.h"
#include "session.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

struct Folders {
  fs::path root, target, outside;
  Folders() {
    char tmpl[] = "/tmp/nimbrel-host-fuzz-XXXXXX";
    root = ::mkdtemp(tmpl);
    target = root / "target";
    outside = root / "outside";
  }
};

std::string frame(std::uint8_t type, const std::string& payload) {
  std::uint32_t len = static_cast<std::uint32_t>(payload.size() + 1);
  std::string f = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                   static_cast<char>(len >> 8), static_cast<char>(len), static_cast<char>(type)};
  return f + payload;
}

// The client's bytes in; the Host's answers accepted and dropped.
class ClientBytes : public testing::BytesStream {
 public:
  using BytesStream::BytesStream;
  Status Write(const void*, std::size_t) override { return Ok; }
};

void reset(const Folders& f) {
  fs::remove_all(f.target);
  fs::create_directories(f.target / "sub");
  std::ofstream(f.target / "keep.txt") << "keep";
  std::ofstream(f.target / "sub/old.txt") << "old";
  fs::create_directory_symlink(f.outside, f.target / "ln");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folders folders;
  static bool once = [] {
    fs::create_directories(folders.outside);
    std::ofstream(folders.outside / "secret.txt") << "secret";
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  reset(folders);

  std::string input;
  if (data[0] & 1) {
    protocol::HelloMessage h{"NIMBRL01", 1, "Fuzz", "KEY", protocol::ComputeAuthProof("pw", "Fuzz")};
    input = frame(protocol::MsgHello, json::Compact(protocol::ToJSON(h)));
  }
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  ClientBytes s(std::move(input), 1 + data[0] % 64);

  auto target = host::TargetDir::Open(folders.target.string());
  if (!target) abort();
  host::SessionConfig cfg;
  cfg.password = "pw";
  cfg.limits.max_entries = 10000;
  (void)host::ServePush(s, **target, cfg);

  for (auto& e : fs::recursive_directory_iterator(folders.target)) {
    if (e.path().filename().string().ends_with(".nimbrl.tmp")) abort();
  }
  std::size_t outside_entries = 0;
  for (auto& e : fs::directory_iterator(folders.outside)) {
    (void)e;
    ++outside_entries;
  }
  std::ifstream secret(folders.outside / "secret.txt");
  std::string content((std::istreambuf_iterator<char>(secret)), std::istreambuf_iterator<char>());
  if (outside_entries != 1 || content != "secret") abort();
  return 0;
}
