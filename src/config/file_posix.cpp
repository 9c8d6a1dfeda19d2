/*
 * Implements the configuration store's file operations with POSIX calls: reading a whole file,
 * finding a path's folder, creating folders and replacing a file atomically. ReplaceFileAtomically
 * does most of the work. It follows a symbolic link, creates a hidden temporary file with a random
 * name beside the target and copies the old file's mode and owner onto it. It then writes and
 * syncs the file, renames it over the target and syncs the folder. Every error text carries the
 * operation, the path and the system's reason.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/posix/fd.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "config/file_io.h"

namespace nimbrel::config::detail {
namespace {

using posix::UniqueFd;

// Builds the error text as "op path: reason", where the reason is strerror's message for `err`.
Error osError(std::string_view op, std::string_view path, int err) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

// The loop is needed because write may accept fewer bytes than asked. Each pass drops what was
// written, and an interrupted call (EINTR) is retried rather than reported.
Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", name, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok;
}

// A symbolic link is followed, so that the file it points at is replaced
// and the link stays, as an in-place write would have done.
std::string resolveTarget(const std::string& path) {
  struct stat st;
  // A path that cannot be examined, such as a file not yet created, or one that is not a link,
  // comes back unchanged.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  // realpath follows the whole chain of links. When it fails, for instance on a dangling link, the
  // link path itself is used.
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

std::string baseName(const std::string& path) {
  // Everything after the last slash: "a/b/c.json" gives "c.json", and a name without a slash comes
  // back whole.
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> ReadWholeFile(std::string_view pathView, bool* notFound) {
  std::string path(pathView);
  *notFound = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    *notFound = err == ENOENT;
    return osError("open", path, err);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string DirName(std::string_view path) {
  // Runs of slashes before the name are dropped, but a leading slash is kept: "a//b" gives "a",
  // "/b" and "//b" give "/", and "b" gives ".".
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

void MakeDirs(std::string_view dir) {
  std::string d(dir);
  // Calls mkdir on each prefix ending before a slash and on the whole path, so "a/b/c" tries "a",
  // "a/b", "a/b/c". Starting at 1 skips the empty prefix of an absolute path.
  for (std::size_t i = 1; i <= d.size(); ++i) {
    if (i == d.size() || d[i] == '/') {
      std::string prefix = d.substr(0, i);
      ::mkdir(prefix.c_str(), 0755);  // EEXIST and the rest: the write reports
    }
  }
}

Status ReplaceFileAtomically(std::string_view pathView, std::string_view bytes) {
  // Working on the resolved target keeps the temporary file in the same folder as the file it
  // replaces, so the rename stays on one file system.
  const std::string target = resolveTarget(std::string(pathView));
  const std::string dir = DirName(target);
  // "/etc/x.json" gives "/etc/.x.json.tmp-" and "x.json" gives ".x.json.tmp-"; eight random hex
  // digits follow.
  const std::string prefix = (dir == "." ? std::string() : (dir == "/" ? dir : dir + "/")) + "." +
                             baseName(target) + ".tmp-";

  // An existing file keeps its permission bits and, where allowed, its owner.
  struct stat old;
  const bool hadOld = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::random_device rd;
  std::string tmp;
  UniqueFd fd;
  // O_EXCL fails on a name that already exists, so a clash draws a new name, up to 100 times. Any
  // error other than EEXIST stops at once.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = prefix + text::Format("%08x", static_cast<unsigned>(rd()));
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) return osError("open", tmp, errno);
  }
  if (!fd) return osError("open", tmp, EEXIST);
  // Until it is dismissed, every early return deletes the temporary file and leaves the target
  // untouched.
  ScopeExit removeTmp([&] { ::unlink(tmp.c_str()); });

  if (hadOld) {
    (void)::fchmod(fd.get(), old.st_mode & 07777);
    // fchown is only tried when the owner or group differs, since the new file already belongs to
    // the effective user and group. Its failure is ignored.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    }
  }
  if (auto s = writeAll(fd.get(), bytes, tmp); !s) return s;
  // The data must be on disk before the rename, or a crash could leave the target naming an empty
  // or partial file.
  if (::fsync(fd.get()) != 0) return osError("sync", tmp, errno);
  // close can report a delayed write error, so its result is checked.
  if (int err = fd.close(); err != 0) return osError("close", tmp, err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return Error::New("rename " + tmp + " " + target + ": " + std::strerror(err));
  }
  // After the rename the temporary name no longer exists, so its removal is cancelled.
  removeTmp.Dismiss();

  // Make the rename itself durable.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure to open or sync the folder is ignored, because the new contents are already in
  // place.
  if (dirFd) (void)::fsync(dirFd.get());
  return Ok;
}

// localtime_r fills `*out` and returns null when it fails.
bool ToLocalTime(std::time_t t, std::tm* out) { return ::localtime_r(&t, out) != nullptr; }

}  // namespace nimbrel::config::detail
