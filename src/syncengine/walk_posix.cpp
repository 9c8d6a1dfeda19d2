#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "syncengine/walk.h"

namespace nimbrel::syncengine {
namespace {

using protocol::FileKind;
using protocol::FileStatus;

Error OsError(const char* op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

struct Entry {
  std::string name;
  unsigned char type;
};

// Reads every name of the directory open as `dirfd` (which stays open).
Result<std::vector<Entry>> ListDir(int dirfd, const std::string& path) {
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return OsError("open", path, errno);
  Dir d(::fdopendir(dup));
  if (d.get() == nullptr) {
    const int err = errno;
    ::close(dup);
    return OsError("open", path, err);
  }
  ::rewinddir(d.get());
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return OsError("readdirent", path, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back(Entry{e->d_name, e->d_type});
  }
  // std::string compares bytes as unsigned char: upper case before lower.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

FileStatus FromStat(const struct stat& st) {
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
  s.mod_time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

// Each level keeps its directory open, so paths of any length work.
Status WalkDir(int dirfd, const std::string& path, const std::string& rel_prefix,
               const WalkVisitor& visit) {
  auto entries = ListDir(dirfd, path);
  if (!entries) return entries.error();
  for (const Entry& e : *entries) {
    const std::string child = path == "/" ? "/" + e.name : path + "/" + e.name;
    const std::string rel = rel_prefix.empty() ? e.name : rel_prefix + "/" + e.name;
    FileStatus st;
    if (e.type == DT_DIR) {
      st.kind = FileKind::Directory;
    } else if (e.type == DT_LNK) {
      st.kind = FileKind::Link;
    } else if (e.type == DT_REG || e.type == DT_UNKNOWN) {
      struct stat sb {};
      if (::fstatat(dirfd, e.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        return OsError("lstat", child, errno);
      }
      st = FromStat(sb);
    } else {
      st.kind = FileKind::Other;
    }
    if (auto s = visit(rel, st); !s) return s;
    if (st.kind != FileKind::Directory) continue;
    Fd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return OsError("open", child, errno);
    if (auto s = WalkDir(sub.get(), child, rel, visit); !s) return s;
  }
  return Ok;
}

}  // namespace

Status WalkTree(const std::string& root, const WalkVisitor& visit) {
  // The root is opened following a link: a source folder that is a link is
  // walked at its target.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return OsError("open", root, errno);
  return WalkDir(dir.get(), root, "", visit);
}

}  // namespace nimbrel::syncengine
