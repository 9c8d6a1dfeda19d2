// The Host's view of its target folder. Every path handed in is relative to
// the target root, "/"-separated and already checked by the caller; every
// operation walks it one component at a time from an open handle on the root,
// never following a link, so nothing outside the target is ever read,
// written or deleted, whatever links the target holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix/fd.h"
#include "base/result.h"

namespace nimbrel::host {

// Suffix of the Host's temporary files.
inline constexpr std::string_view kTempSuffix = ".nimbrl.tmp";

using posix::UniqueFd;

enum class EntryKind {
  File,   // regular file
  Dir,    // directory
  Other,  // link, device, pipe, socket: never followed, only removed
};

struct TargetEntry {
  std::string path;  // relative, "/"-separated
  EntryKind kind = EntryKind::Other;
  std::int64_t size = 0;
  std::int64_t mod_time = 0;  // nanoseconds since the Unix epoch
};

// Held while one push owns the target folder.
class TargetLock {
 public:
  TargetLock() = default;
  explicit TargetLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;  // an open description of the root carrying the flock
};

// Returned by TryLock when another push holds the target.
extern const Error ErrTargetBusy;

class TargetDir {
 public:
  // Opens an existing directory (the path itself may be a link to one).
  static Result<std::shared_ptr<TargetDir>> Open(const std::string& path);

  // The absolute path the target was opened at.
  const std::string& Path() const { return path_; }
  int RootFd() const { return root_.get(); }

  // One push at a time, across threads and processes: fails with
  // ErrTargetBusy when another holder has it.
  Result<TargetLock> TryLock() const;

  // Every entry below the root, parents before children, links not
  // followed, the Host's own temporary files left out. Fails when there are
  // more than `max_entries`.
  Result<std::vector<TargetEntry>> List(std::size_t max_entries) const;

  // Removes every "*.nimbrl.tmp" regular file below the root (left by a
  // push that was cut off by a crash). Returns how many were removed.
  Result<int> RemoveStaleTemps() const;

  // Opens the directory `rel` ("" for the root) without following links;
  // with `create`, missing components are made on the way.
  Result<UniqueFd> OpenDir(std::string_view rel, bool create) const;

  // Removes the non-directory entry `rel` itself (a link, not its target).
  // An entry already gone is not an error.
  Status RemoveEntry(std::string_view rel) const;

  // Removes the empty directory `rel`. One already gone is not an error.
  Status RemoveDir(std::string_view rel) const;

 private:
  TargetDir(UniqueFd root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
  UniqueFd root_;
  std::string path_;
};

// A file being received: created under a fresh name ending in kTempSuffix in
// a given directory, removed again on destruction unless it was committed.
class TempFile {
 public:
  static Result<TempFile> Create(std::shared_ptr<const UniqueFd> dir);

  TempFile(TempFile&& o) noexcept
      : dir_(std::move(o.dir_)), name_(std::move(o.name_)), fd_(std::move(o.fd_)), live_(o.live_) {
    o.live_ = false;
  }
  TempFile& operator=(TempFile&&) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  Status Write(const void* data, std::size_t n);
  // Sets the modification time (nanoseconds since the Unix epoch) and closes
  // the file; it stays in place under its temporary name.
  Status Finish(std::int64_t mod_time_ns);
  // Renames the finished file to `name` in the directory `dest_dir`,
  // replacing a non-directory entry there (a link is replaced, not followed).
  Status CommitAs(int dest_dir, const std::string& name);
  // Removes the file now.
  void Discard();

  const std::string& Name() const { return name_; }

 private:
  TempFile(std::shared_ptr<const UniqueFd> dir, std::string name, UniqueFd fd)
      : dir_(std::move(dir)), name_(std::move(name)), fd_(std::move(fd)) {}
  std::shared_ptr<const UniqueFd> dir_;
  std::string name_;
  UniqueFd fd_;
  bool live_ = true;  // the file exists under name_
};

// "a/b/c" -> {"a/b", "c"}; "c" -> {"", "c"}.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view rel);

}  // namespace nimbrel::host
