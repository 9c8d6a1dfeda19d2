// nimbrel-host: the reference Host for Nimbrel clients. See docs/host.md.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

#include "options.h"
#include "server.h"

namespace {

std::mutex g_log_mu;

// Writes each line to stderr with a local timestamp. The mutex keeps lines from concurrent threads
// from interleaving, and the timestamp is formatted while it is held.
void logLine(const std::string& line) {
  std::lock_guard<std::mutex> l(g_log_mu);
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::cerr << stamp << " nimbrel-host: " << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel::host;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = [](const char* name) -> const char* { return std::getenv(name); };
  // Options are read from the arguments and the environment; a parse error prints the usage and
  // exits with 2.
  auto options = ParseHostOptions(args, env);
  if (!options) {
    std::cerr << "nimbrel-host: " << options.error().Message() << "\n\n" << kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }
  // Once the password is loaded, its environment variable is removed, so spawned code does not
  // inherit it.
  auto password = LoadPassword(*options, env);
  if (!password) {
    std::cerr << "nimbrel-host: " << password.error().Message() << "\n";
    return 2;
  }
  ::unsetenv(kPasswordEnv);
  options->server.session.password = std::move(*password);
  if (!options->server.session.faults.empty()) {
    logLine("fault injection is on: this Host misbehaves on purpose (testing aid)");
  }

  // Deep folders keep one descriptor open per level.
  rlimit rl;
  // Raises the soft descriptor limit to the hard limit. A failure is ignored, and the Host runs
  // with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The signals are blocked before Start creates any threads, so no thread takes SIGINT or SIGTERM
  // and only the sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto server = HostServer::Start(options->server, logLine);
  if (!server) {
    std::cerr << "nimbrel-host: " << server.error().Message() << "\n";
    return 1;
  }
  // The LISTEN line comes first and is flushed right away. A caller that passed port 0, like the
  // bench, reads it to learn the real port.
  std::cout << "LISTEN " << (*server)->ListenAddress() << "\n";
  if (options->server.discovery) {
    std::cout << "DISCOVERY " << options->server.discovery_bind << ":" << (*server)->DiscoveryPort()
              << "\n";
  }
  std::cout << std::flush;
  logLine("serving " + options->server.target + " on " + (*server)->ListenAddress());

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives, then stops the server and exits with 0.
  sigwait(&stop_signals, &sig);
  logLine("stopping");
  (*server)->Stop();
  return 0;
}
