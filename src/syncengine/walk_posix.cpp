#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/posix/fd.h"
#include "protocol/posix_file_util.h"
#include "syncengine/walk.h"

namespace nimbrel::syncengine {
namespace {

using posix::UniqueFd;
using protocol::FileKind;
using protocol::FileStatus;
using protocol::posixfs::OsError;

struct Entry {
  std::string name;
  unsigned char type;
};

// Reads every name of the directory open as `dirfd` (which stays open).
Result<std::vector<Entry>> ListDir(int dirfd, const std::string& path) {
  posix::UniqueDir d = posix::OpenDirStream(dirfd);
  if (!d) return OsError("open", path, errno);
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
      st = protocol::posixfs::ToStatus(sb);
    } else {
      st.kind = FileKind::Other;
    }
    if (auto s = visit(rel, st); !s) return s;
    if (st.kind != FileKind::Directory) continue;
    UniqueFd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return OsError("open", child, errno);
    if (auto s = WalkDir(sub.get(), child, rel, visit); !s) return s;
  }
  return Ok;
}

}  // namespace

Status WalkTree(const std::string& root, const WalkVisitor& visit) {
  // The root is opened following a link: a source folder that is a link is
  // walked at its target.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return OsError("open", root, errno);
  return WalkDir(dir.get(), root, "", visit);
}

}  // namespace nimbrel::syncengine
