/*
 * Implements the local-file layer with POSIX calls. Paths are handled purely lexically: CleanPosix
 * normalizes them, Split breaks them into components, and AbsolutePath, JoinLocal and RelLocal
 * build on those two. Status comes from stat, lstat or fstat through ToStatus, and errors are
 * shaped by OsError. OpenBeneath walks the relative path one directory at a time with openat from
 * a descriptor of the base, and LocalFile keeps the final descriptor as a number that
 * HandleTraits::Close hands back to FdTraits.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/posix/fd.h"
#include "protocol/localfile.h"
#include "protocol/posix_file_util.h"

namespace nimbrel::protocol {
namespace posixfs {

// The text after the colon is strerror's for err, so callers pass errno or a fixed code such as
// EINVAL.
Error OsError(const char* op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

FileStatus ToStatus(const struct stat& st) {
  FileStatus s;
  if (S_ISREG(st.st_mode)) {
    s.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = FileKind::Link;
  } else {
    s.kind = FileKind::Other;
  }
  s.size = static_cast<std::int64_t>(st.st_size);
  // Whole seconds scaled to nanoseconds plus the nanosecond part: 2 s and 5 ns give 2000000005.
  s.mod_time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace posixfs

namespace {

using posixfs::OsError;
using posixfs::ToStatus;

// Lexical cleaning of a "/"-separated path: repeated separators collapse,
// "." goes, ".." removes the component before it (and is dropped right after
// the root), a trailing separator goes, "" becomes ".".
std::string CleanPosix(std::string_view p) {
  // Whether the path starts at the root decides what happens to a leading "..": dropped when
  // rooted, kept when relative.
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view c = p.substr(i, j - i);
    i = j;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." cancels the previous real component; it piles up only at the front of a relative
      // path, so "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A rooted result is at least "/", so only relative input such as "", "./" or "a/.." reaches
  // ".".
  return out.empty() ? "." : out;
}

// Non-empty components only, as views into p: "/a//b/" gives {"a", "b"}, and p must outlive the
// result.
std::vector<std::string_view> Split(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

using posix::UniqueFd;

}  // namespace

Result<std::string> AbsolutePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Error::New("invalid argument: path contains a NUL byte");
  }
  if (!path.empty() && path[0] == '/') return CleanPosix(path);
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE while the buffer is too small; the buffer doubles from 4096 until the
  // directory fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error::New(std::string("getwd: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  // With current directory "/home/u", "../x/./y" becomes "/home/x/y" and an empty path becomes
  // "/home/u".
  return CleanPosix(std::string(buf.data()) + "/" + std::string(path));
}

std::string JoinLocal(std::string_view base, std::string_view rel) {
  return CleanPosix(std::string(base) + "/" + std::string(rel));
}

Result<std::string> RelLocal(std::string_view base, std::string_view target) {
  const std::string b = CleanPosix(base), t = CleanPosix(target);
  // CleanPosix never returns an empty string, so index 0 exists; a rooted and a relative path have
  // no relative path between them.
  if ((b[0] == '/') != (t[0] == '/')) {
    return Error::New("Rel: can't make " + t + " relative to " + b);
  }
  auto bp = Split(b), tp = Split(t);
  std::size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < bp.size(); ++i) {
    // A ".." left in the base names a directory whose name cannot be known lexically: base "../a"
    // and target "b" fail here.
    if (bp[i] == "..") return Error::New("Rel: can't make " + t + " relative to " + b);
    out += out.empty() ? ".." : "/..";
  }
  for (std::size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out += '/';
    out.append(tp[i]);
  }
  // Base "/a/b" and target "/a/c/d" share one component, giving "../c/d"; equal paths give ".".
  return out.empty() ? std::string(".") : out;
}

Result<FileStatus> StatPath(const std::string& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return OsError(follow_links ? "stat" : "lstat", path, errno);
  return ToStatus(st);
}

Result<LocalFile> LocalFile::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return OsError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return OsError("open", path, errno);
  return LocalFile(fd, path);
}

Result<LocalFile> LocalFile::OpenBeneath(const std::string& base, const std::string& rel) {
  const std::string full = JoinLocal(base, rel);
  if (base.find('\0') != std::string::npos || rel.find('\0') != std::string::npos) {
    return OsError("open", full, EINVAL);
  }
  // The base is opened normally, so it may itself be a link; O_DIRECTORY makes the open fail when
  // it is not a directory.
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return OsError("open", base, errno);
  auto parts = Split(rel);
  if (parts.empty()) return OsError("open", full, EISDIR);
  // Each intermediate component is opened relative to the previous directory's descriptor, never
  // by a path string, so the walk stays on the directories already opened.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    UniqueFd next(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link on the way fails here with ELOOP.
    if (!next) return OsError("open", full, errno);
    dir = std::move(next);
  }
  const std::string leaf(parts.back());
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files pass.
  UniqueFd fd(::openat(dir.get(), leaf.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return OsError("open", full, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return OsError("stat", full, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::New("open " + full + ": not a regular file");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Blocking mode is restored for later reads; a failing F_GETFL simply leaves the flag set.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return LocalFile(fd.release(), full);
}

int LocalFile::HandleTraits::Close(std::intptr_t handle) noexcept {
  return posix::FdTraits::Close(static_cast<int>(handle));
}

Result<std::size_t> LocalFile::Read(void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_.get()), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return OsError("read", path_, errno);
  }
}

Result<FileStatus> LocalFile::Stat() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_.get()), &st) != 0) return OsError("stat", path_, errno);
  return ToStatus(st);
}

Status LocalFile::Rewind() {
  if (::lseek(static_cast<int>(handle_.get()), 0, SEEK_SET) < 0) {
    return OsError("seek", path_, errno);
  }
  return Ok;
}

}  // namespace nimbrel::protocol
