// nimbrel-host-bench: StreamFile into nimbrel-host over loopback TLS.
//
//   nimbrel-host-bench [--dir DIR] [--big-mib N] [--small-count N]
//
// Pushes one large file (default 1 GiB) and then many 4 KiB files (default
// 10,000) into a fresh nimbrel-host process each time (the program beside
// this one), and prints throughput and the peak memory of the Host and of
// this client. The work folder (default a new one under /tmp) is removed at
// the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "push_driver.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace nimbrel;

const char kPassword[] = "bench password";

// Fills the file from an xorshift sequence seeded with the byte count, so two files of equal size
// get the same content. Each pass generates one 1 MiB block and writes only what is still owed, so
// 1 GiB takes 1024 full blocks.
void writeRandomFile(const fs::path& p, std::uint64_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ bytes;
  while (bytes > 0) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The block holds 1,048,576 bytes, so only the last write can be shorter: 1.5 MiB gives one
    // full block and then 524,288 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

struct HostRun {
  pid_t pid = -1;
  std::string address;
};

// Spawns the Host with stdout on a pipe and stderr on /dev/null, and hands it the password through
// its environment. A failed pipe or spawn returns pid -1 and an empty address.
HostRun startHost(const std::string& bin, const fs::path& target, const fs::path& state) {
  std::vector<std::string> args = {bin, "--target", target.string(), "--listen", "127.0.0.1:0",
                                   "--state-dir", state.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string("NIMBREL_HOST_PASSWORD=") + kPassword);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the write end that dup2 places on its
  // fd 1.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  HostRun run;
  int rc = posix_spawn(&run.pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  // Closing the parent's write end next lets read report end of file once the Host closes stdout,
  // so the loop cannot block on a pipe this process holds open itself.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return {};
  }
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Reads until a whole line arrives, the 10 s deadline passes, or read reports end of file or an
  // error. The 200 ms poll lets the deadline be rechecked.
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (line.rfind("LISTEN ", 0) == 0) run.address = line.substr(7, line.find('\n') - 7);
  return run;
}

// Stops the Host by its PID and returns its peak resident memory in KiB.
long stopHost(const HostRun& run) {
  ::kill(run.pid, SIGTERM);
  // wait4 reaps the Host and fills in its resource usage; ru_maxrss is in KiB on Linux.
  int status = 0;
  rusage ru{};
  ::wait4(run.pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

// Uses a fresh Host and an empty target for each run, and times the whole push. The Host is
// stopped before the result is judged. The function returns false if the Host did not start or the
// push failed.
bool benchOne(const std::string& name, const std::string& bin, const fs::path& work,
              const fs::path& source, std::uint64_t bytes, std::size_t files) {
  fs::path target = work / ("target-" + name);
  fs::create_directories(target);
  HostRun host = startHost(bin, target, work / "state");
  if (host.address.empty()) {
    std::fprintf(stderr, "%s: nimbrel-host did not start\n", name.c_str());
    if (host.pid > 0) stopHost(host);
    return false;
  }
  auto t0 = Clock::now();
  auto conn = host::DialHostTLS(host.address);
  Result<host::PushOutcome> r = conn ? host::RunPush(**conn, {source.string(), kPassword, "Bench-PC", "BENCH"})
                                     : Result<host::PushOutcome>(conn.error());
  // The measured time includes the TCP connect and the TLS handshake as well as the push.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (conn) (void)(*conn)->Close();
  // The Host is stopped even after a failed push, so no child process is left running.
  long host_kib = stopHost(host);
  if (!r || !r->summary.Success) {
    std::fprintf(stderr, "%s: push failed: %s\n", name.c_str(),
                 r ? r->summary.ErrorMessage.c_str() : r.error().Message().c_str());
    return false;
  }
  // Throughput uses decimal megabytes: 1 GiB in 2 s prints 536.9 MB/s. The Host peak is converted
  // from KiB to MiB.
  std::printf("%-22s %8.2f s  %9.1f MB/s  %9.0f files/s  host peak %6.1f MiB\n", name.c_str(), secs,
              static_cast<double>(bytes) / 1e6 / secs, static_cast<double>(files) / secs,
              static_cast<double>(host_kib) / 1024.0);
  std::fflush(stdout);
  fs::remove_all(target);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::uint64_t big_mib = 1024;
  std::size_t small_count = 10000;
  // Flags are read in pairs, and a lone trailing argument is ignored. A value that is not a number
  // parses as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--big-mib") big_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--small-count") small_count = std::strtoull(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: nimbrel-host-bench [--dir DIR] [--big-mib N] [--small-count N]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The Host binary is looked up next to this executable, found through /proc/self/exe.
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string bin = (self.parent_path() / "nimbrel-host").string();
  fs::path work;
  if (dir.empty()) {
    char tmpl[] = "/tmp/nimbrel-host-bench-XXXXXX";
    work = ::mkdtemp(tmpl);
  } else {
    work = fs::path(dir) / "nimbrel-host-bench";
    fs::create_directories(work);
  }

  std::printf("nimbrel-host-bench: %s, work folder %s\n", bin.c_str(), work.c_str());
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1,073,741,824.
  writeRandomFile(work / "src-big/big.bin", big_mib << 20);
  std::string four_k(4096, 'x');
  for (std::size_t i = 0; i < small_count; ++i) {
    // Files are spread over 100 subfolders: i = 1234 becomes d34/f1234.txt.
    fs::path p = work / "src-small" / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    // The first byte cycles through 26 letters, so the files do not all share the same content.
    four_k[0] = static_cast<char>('a' + i % 26);
    std::ofstream(p, std::ios::binary) << four_k;
  }

  bool ok = benchOne(std::to_string(big_mib) + " MiB x 1", bin, work, work / "src-big", big_mib << 20, 1);
  // benchOne is evaluated before "&& ok", so the small-file run happens even if the large one
  // failed.
  ok = benchOne("4 KiB x " + std::to_string(small_count), bin, work, work / "src-small",
                std::uint64_t(small_count) * 4096, small_count) && ok;
  rusage self_ru{};
  ::getrusage(RUSAGE_SELF, &self_ru);
  std::printf("client peak %.1f MiB\n", static_cast<double>(self_ru.ru_maxrss) / 1024.0);
  fs::remove_all(work);
  return ok ? 0 : 1;
}
