/*
 * Implements TargetDir and TempFile with POSIX descriptor calls. Every operation starts from the
 * root descriptor opened in Open and moves down with openat, fstatat and unlinkat using O_NOFOLLOW
 * or AT_SYMLINK_NOFOLLOW, so links inside the target are described or removed but never entered.
 * List and RemoveStaleTemps share one recursive walk that passes each entry, together with its
 * parent's descriptor, to a visitor. A received file goes through TempFile::Create, Write, Finish
 * and CommitAs; until CommitAs succeeds, Discard or the destructor unlinks it.
 */
#include "target_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/crypto.h"

namespace nimbrel::host {

const Error ErrTargetBusy = Error::New("another push to this folder is in progress");

namespace {

// Builds messages such as "remove a/b: <strerror text>"; an empty path, meaning the root, is
// printed as ".".
Error osError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path.empty() ? std::string_view(".") : path;
  m += ": ";
  m += std::strerror(err);
  return Error::New(std::move(m));
}

std::int64_t nanos(const struct timespec& ts) {
  // Example: tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check comes first so substr never gets a start past the end.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Opens the directory `name` inside `dir` without following a link.
int openDirAt(int dir, const char* name) {
  // O_NOFOLLOW makes a link fail instead of being entered; O_DIRECTORY makes any other
  // non-directory fail.
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the directory `dir` (the descriptor stays open).
Result<std::vector<std::string>> readNames(int dir, std::string_view path) {
  posix::UniqueDir d = posix::OpenDirStream(dir);
  if (!d) return osError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells the two
    // apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    // Skipping "." and ".." keeps the walk from revisiting a directory or climbing to its parent.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  if (errno != 0) return osError("read directory", path, errno);
  return names;
}

// Visits every entry below `dir` (at relative path `prefix`), parents first.
// `visit` returns false to stop with an error it has recorded.
template <class Visit>
Status walk(int dir, const std::string& prefix, Visit& visit) {
  // The whole listing is read and its stream closed before any entry is visited, so a visitor may
  // unlink entries in this directory.
  auto names = readNames(dir, prefix);
  if (!names) return names.error();
  for (const auto& name : *names) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a link is described as itself, so it becomes Other and is never
    // descended into.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return osError("stat", rel, errno);
    }
    TargetEntry e;
    e.path = rel;
    e.size = st.st_size;
    e.mod_time = nanos(st.st_mtim);
    e.kind = S_ISDIR(st.st_mode) ? EntryKind::Dir : S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
    // The visitor sees each entry before its children, which gives List its parents-first order; a
    // failed status ends the whole walk at once.
    if (auto s = visit(dir, name, e); !s) return s;
    if (e.kind == EntryKind::Dir) {
      // An entry swapped for a link after the stat fails here rather than being entered; one
      // removed meanwhile (ENOENT) is skipped.
      UniqueFd sub(openDirAt(dir, name.c_str()));
      if (!sub) {
        if (errno == ENOENT) continue;
        return osError("open", rel, errno);
      }
      if (auto s = walk(sub.get(), rel, visit); !s) return s;
    }
  }
  return Ok;
}

}  // namespace

std::pair<std::string_view, std::string_view> SplitParent(std::string_view rel) {
  auto slash = rel.rfind('/');
  // Only the last slash splits, so "a/b/c" keeps "a/b" whole; no slash gives an empty parent,
  // which OpenDir takes as the root.
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Result<std::shared_ptr<TargetDir>> TargetDir::Open(const std::string& path) {
  // realpath resolves links in the given path itself, so Path() holds the resolved absolute name
  // that TryLock later reopens.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return osError("open", path, errno);
  std::string abs(real);
  std::free(real);
  UniqueFd fd(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return osError("open", abs, errno);
  return std::shared_ptr<TargetDir>(new TargetDir(std::move(fd), std::move(abs)));
}

Result<TargetLock> TargetDir::TryLock() const {
  // A lock taken through a description of its own, so that two pushes in
  // one process exclude each other as two processes do.
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return osError("open", path_, errno);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; the lock lasts
  // while the descriptor lives in the returned TargetLock.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ErrTargetBusy;
    return osError("lock", path_, errno);
  }
  return TargetLock(std::move(fd));
}

Result<std::vector<TargetEntry>> TargetDir::List(std::size_t max_entries) const {
  std::vector<TargetEntry> out;
  auto visit = [&](int, const std::string& name, const TargetEntry& e) -> Status {
    // Temporary files are skipped before the count, so they neither appear nor count toward
    // max_entries.
    if (e.kind == EntryKind::File && endsWith(name, kTempSuffix)) return Ok;
    // The check precedes the push: with max_entries 2, two entries pass and a third fails.
    if (out.size() >= max_entries) {
      return Error::New("the target folder holds more than " + std::to_string(max_entries) +
                        " entries");
    }
    out.push_back(e);
    return Ok;
  };
  if (auto s = walk(root_.get(), "", visit); !s) return s.error();
  return out;
}

Result<int> TargetDir::RemoveStaleTemps() const {
  int removed = 0;
  auto visit = [&](int dir, const std::string& name, const TargetEntry& e) -> Status {
    // Only regular files with the suffix qualify; a directory or link with that name is left
    // alone.
    if (e.kind != EntryKind::File || !endsWith(name, kTempSuffix)) return Ok;
    // The unlink goes through the parent descriptor the walk supplies; an entry already gone still
    // counts as removed.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return osError("remove", e.path, errno);
    }
    ++removed;
    return Ok;
  };
  if (auto s = walk(root_.get(), "", visit); !s) return s.error();
  return removed;
}

Result<UniqueFd> TargetDir::OpenDir(std::string_view rel, bool create) const {
  // The walk starts from a duplicate of the root so cur can be replaced freely and the caller owns
  // the result; for "" the loop does not run and this duplicate is returned.
  UniqueFd cur(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur) return osError("open", path_, errno);
  std::size_t start = 0;
  while (start < rel.size()) {
    auto slash = rel.find('/', start);
    std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    std::string name(rel.substr(start, end - start));
    std::string so_far(rel.substr(0, end));
    // A component like the empty one in "a//b" or "/a" is refused, as is "..", which could climb
    // out of the root.
    if (name.empty() || name == "." || name == "..") {
      return Error::New("invalid path component in " + std::string(rel));
    }
    int next = openDirAt(cur.get(), name.c_str());
    // Only a missing component is created; EEXIST from a concurrent creation is accepted, and the
    // reopen still refuses a link.
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return osError("create directory", so_far, errno);
      }
      next = openDirAt(cur.get(), name.c_str());
    }
    if (next < 0) {
      // O_NOFOLLOW on a link gives ELOOP (or ENOTDIR with O_DIRECTORY).
      int err = errno;
      if (err == ELOOP) return Error::New("open " + so_far + ": is a link, not followed");
      return osError("open", so_far, err);
    }
    cur = UniqueFd(next);
    // Past the last component end equals rel.size(), so start exceeds it and the loop ends.
    start = end + 1;
  }
  return cur;
}

Status TargetDir::RemoveEntry(std::string_view rel) const {
  auto [parent, name] = SplitParent(rel);
  auto dir = OpenDir(parent, false);
  if (!dir) return dir.error();
  std::string n(name);
  struct stat st;
  // The entry is judged without following a link; if it is already gone that counts as success.
  if (::fstatat(dir->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok;
    return osError("stat", rel, errno);
  }
  // Directories are refused here; RemoveDir handles them.
  if (S_ISDIR(st.st_mode)) return Error::New("remove " + std::string(rel) + ": is a directory");
  if (::unlinkat(dir->get(), n.c_str(), 0) != 0 && errno != ENOENT) {
    return osError("remove", rel, errno);
  }
  return Ok;
}

Status TargetDir::RemoveDir(std::string_view rel) const {
  auto [parent, name] = SplitParent(rel);
  auto dir = OpenDir(parent, false);
  if (!dir) return dir.error();
  std::string n(name);
  // AT_REMOVEDIR fails on a non-empty directory and that failure is reported, so children must be
  // removed first.
  if (::unlinkat(dir->get(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return osError("remove directory", rel, errno);
  }
  return Ok;
}

// ---------------------------------------------------------------------------

Result<TempFile> TempFile::Create(std::shared_ptr<const UniqueFd> dir) {
  // Each try uses 8 random bytes; O_EXCL turns a name clash into EEXIST and another try, while any
  // other error ends at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char rnd[8];
    if (auto s = crypto::RandomBytes(rnd, sizeof(rnd)); !s) return s.error();
    std::string name = ".nb-" + crypto::HexLower(rnd, sizeof(rnd)) + std::string(kTempSuffix);
    int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
    if (fd >= 0) return TempFile(std::move(dir), std::move(name), UniqueFd(fd));
    if (errno != EEXIST) return osError("create", name, errno);
  }
  return Error::New("create temporary file: no free name");
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // This object's own uncommitted file is removed before o's is taken over; o is left not live
    // so its destructor unlinks nothing.
    Discard();
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    fd_ = std::move(o.fd_);
    live_ = o.live_;
    o.live_ = false;
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() {
  fd_.reset();
  // The unlink result is ignored because this runs from the destructor; clearing live_ makes a
  // second call do nothing.
  if (live_ && dir_) ::unlinkat(dir_->get(), name_.c_str(), 0);
  live_ = false;
}

Status TempFile::Write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_.get(), p, n);
    // Short writes continue from where they stopped, and EINTR is retried.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return osError("write", name_, errno);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Ok;
}

Status TempFile::Finish(std::int64_t mod_time_ns) {
  // Floor division keeps times before 1970 valid (tv_nsec must be >= 0).
  std::int64_t sec = mod_time_ns / 1'000'000'000;
  std::int64_t ns = mod_time_ns % 1'000'000'000;
  // Example: -1 ns gives sec 0 and ns -1, corrected to sec -1 and ns 999999999.
  if (ns < 0) {
    ns += 1'000'000'000;
    --sec;
  }
  struct timespec times[2];
  // UTIME_NOW sets the access time to now and ignores tv_sec; only the modification time carries
  // the sent value.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(ns);
  if (::futimens(fd_.get(), times) != 0) return osError("set modification time of", name_, errno);
  // The result of close is checked because a failed write can be reported there.
  if (int err = fd_.close(); err != 0) return osError("close", name_, err);
  return Ok;
}

Status TempFile::CommitAs(int dest_dir, const std::string& name) {
  // After Discard or an earlier commit live_ is false, so committing again fails instead of
  // renaming.
  if (!live_) return Error::New("commit " + name + ": temporary file is gone");
  if (::renameat(dir_->get(), name_.c_str(), dest_dir, name.c_str()) != 0) {
    return osError("rename into place", name, errno);
  }
  // Once renamed the file belongs to its destination, and clearing live_ keeps Discard and the
  // destructor from unlinking it.
  live_ = false;
  return Ok;
}

}  // namespace nimbrel::host
