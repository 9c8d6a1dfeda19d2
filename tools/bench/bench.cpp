// nimbrel-bench: prints how the folder engine compares with the system's
// tools. Not a test: figures only, goals beside them.
//
//   BuildManifest on 100,000 files  vs  find           goal: at most 1.5x the time
//   HashFile of 1 GiB               vs  sha256sum      goal: at least 0.9x its speed
//   StreamFile peak memory by file size                goal: flat
//
// Everything is generated in a temporary directory and removed at the end.
//   nimbrel-bench [--files N] [--hash-mib N] [--dir PARENT]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "syncengine/engine.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best of `runs`: the figure least disturbed by other work on the machine.
double Best(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, Seconds(f));
  return best;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

void WriteFile(const std::string& path, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(block.size(), size - done);
    f.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// A stream that drops what is written: only the streamer's own memory counts.
class NullStream : public nimbrel::Stream {
 public:
  nimbrel::Result<std::size_t> Read(void*, std::size_t) override { return nimbrel::ErrEOF; }
  nimbrel::Status Write(const void*, std::size_t) override { return nimbrel::Ok; }
  nimbrel::Status Close() override { return nimbrel::Ok; }
  std::string LocalAddress() const override { return "null"; }
  std::string RemoteAddress() const override { return "null"; }
  nimbrel::Status SetReadDeadline(nimbrel::Deadline) override { return nimbrel::Ok; }
  nimbrel::Status SetWriteDeadline(nimbrel::Deadline) override { return nimbrel::Ok; }
};

// Peak resident memory (KiB) of a child that streams `rel` once (or, with
// an empty `rel`, does nothing: the baseline).
long ChildPeakKiB(const std::string& dir, const std::string& rel) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!rel.empty()) {
      NullStream out;
      auto s = nimbrel::syncengine::StreamFile(dir, rel, out);
      if (!s) {
        std::fprintf(stderr, "StreamFile: %s\n", s.error().Message().c_str());
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "streaming child failed\n");
    std::exit(1);
  }
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  long files = 100000;
  long hash_mib = 1024;
  std::string parent = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") files = std::atol(argv[i + 1]);
    else if (a == "--hash-mib") hash_mib = std::atol(argv[i + 1]);
    else if (a == "--dir") parent = argv[i + 1];
  }
  std::string tmpl = parent + "/nimbrel-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  std::printf("working in %s\n", root.c_str());

  // 1. Manifest of a wide tree: 100 files per directory, 10 levels of nesting
  //    in each group, small files.
  const std::string tree = root + "/tree";
  fs::create_directory(tree);
  std::printf("generating %ld files...\n", files);
  for (long i = 0; i < files; ++i) {
    const long d = i / 100;
    std::string dir = tree + "/g" + std::to_string(d / 10) + "/d" + std::to_string(d % 10);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir + "/file-" + std::to_string(i) + ".txt") << i;
  }
  const std::string q = ShellQuote(tree);
  Run("find " + q + " >/dev/null");  // warm the caches for both sides
  std::size_t listed = 0;
  const double t_manifest = Best(3, [&] {
    auto m = nimbrel::syncengine::BuildManifest(tree);
    if (!m) {
      std::fprintf(stderr, "BuildManifest: %s\n", m.error().Message().c_str());
      std::exit(1);
    }
    listed = m->Files.size();
  });
  const double t_find = Best(3, [&] { Run("find " + q + " >/dev/null"); });
  const double t_find_stat = Best(3, [&] { Run("find " + q + " -printf '%s %T@\\n' >/dev/null"); });
  std::printf("\nBuildManifest, %zu files:   %.3f s\n", listed, t_manifest);
  std::printf("find (names only):           %.3f s   ratio %.2fx  (goal <= 1.5x)\n", t_find,
              t_manifest / t_find);
  std::printf("find -printf size and time:  %.3f s   ratio %.2fx\n", t_find_stat,
              t_manifest / t_find_stat);
  fs::remove_all(tree);

  // 2. Hash of one large file.
  const std::string big = root + "/big.bin";
  const std::size_t bytes = static_cast<std::size_t>(hash_mib) << 20;
  std::printf("\ngenerating a %ld MiB file...\n", hash_mib);
  WriteFile(big, bytes);
  Run("sha256sum " + ShellQuote(big) + " >/dev/null");  // warm the page cache
  std::string digest;
  const double t_hash = Best(3, [&] {
    auto h = nimbrel::protocol::HashFile(big);
    if (!h) std::exit(1);
    digest = *h;
  });
  const double t_sum = Best(3, [&] { Run("sha256sum " + ShellQuote(big) + " >/dev/null"); });
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("HashFile:   %.3f s  %.0f MiB/s\n", t_hash, mib / t_hash);
  std::printf("sha256sum:  %.3f s  %.0f MiB/s   speed ratio %.2fx  (goal >= 0.9x)\n", t_sum,
              mib / t_sum, t_sum / t_hash);

  // 3. Streamer peak memory by file size.
  std::printf("\nStreamFile peak memory (child process, maximum resident set):\n");
  std::printf("  %-12s %8ld KiB\n", "baseline", ChildPeakKiB(root, ""));
  for (long m : {1L, 4L, 16L, 256L, hash_mib}) {
    if (m > hash_mib) continue;
    const std::string name = "s" + std::to_string(m) + ".bin";
    if (m == hash_mib) {
      fs::rename(big, root + "/" + name);
    } else {
      WriteFile(root + "/" + name, static_cast<std::size_t>(m) << 20);
    }
    std::printf("  %6ld MiB   %8ld KiB\n", m, ChildPeakKiB(root, name));
    fs::remove(root + "/" + name);
  }
  std::printf("  (files up to %lld MiB are held in memory once; larger ones stream in 64 KiB blocks)\n",
              static_cast<long long>(nimbrel::syncengine::kInMemoryFileLimit >> 20));

  fs::remove_all(root);
  return 0;
}
