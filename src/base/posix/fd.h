// POSIX file descriptors and directory streams under one owner. Included
// only by POSIX files.
#pragma once

#include <dirent.h>

#include "base/unique_handle.h"

namespace nimbrel::posix {

struct FdTraits {
  static constexpr int Invalid() noexcept { return -1; }
  static constexpr bool IsValid(int fd) noexcept { return fd >= 0; }
  // Closes once; 0 or the errno value. EINTR counts as closed, since Linux
  // releases the descriptor before it reports the interruption (a retry
  // could close a descriptor that another thread has just been given).
  static int Close(int fd) noexcept;
};

using UniqueFd = UniqueHandle<FdTraits>;

struct DirTraits {
  static DIR* Invalid() noexcept { return nullptr; }
  static int Close(DIR* d) noexcept;
};
using UniqueDir = UniqueHandle<DirTraits>;

// A stream over the names of the directory open as `dirfd`, from its first
// name; `dirfd` stays open (the two share one position). Empty on failure,
// with errno telling why.
UniqueDir OpenDirStream(int dirfd);

}  // namespace nimbrel::posix
