/*
 * Places the config file name beside the running executable, found through /proc/self/exe, or
 * returns the bare name when that link cannot be read.
 */
#include <unistd.h>

#include <string>

#include "app/options.h"
#include "config/config.h"

namespace nimbrel::app {

std::string DefaultConfigPath() {
  std::string exe;
  for (std::size_t size = 256; size <= (1u << 20); size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) break;
    // readlink neither terminates the text nor reports cutting it, so a full buffer counts as cut
    // and the size doubles, up to 1 MiB.
    if (static_cast<std::size_t>(n) < buf.size()) {
      exe.assign(buf.data(), static_cast<std::size_t>(n));
      break;
    }
  }
  // The kernel marks a replaced or removed executable this way.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());

  std::string name(config::kConfigFileName);
  auto slash = exe.find_last_of('/');
  if (exe.empty() || slash == std::string::npos) return name;
  std::string dir = exe.substr(0, slash);
  // A file in the root, such as "/x", gives "/" plus the name.
  if (dir.empty()) dir = "/";
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace nimbrel::app
