#include "base/posix/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nimbrel::posix {

int FdTraits::Close(int fd) noexcept {
  if (::close(fd) == 0) return 0;
  const int err = errno;
  return err == EINTR ? 0 : err;
}

int DirTraits::Close(DIR* d) noexcept { return ::closedir(d) == 0 ? 0 : errno; }

UniqueDir OpenDirStream(int dirfd) {
  UniqueFd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return UniqueDir();
  UniqueDir d(::fdopendir(dup.get()));
  if (!d) {
    const int err = errno;
    dup.reset();
    errno = err;
    return UniqueDir();
  }
  (void)dup.release();  // the stream owns it now
  // The duplicate shares the original's position, which an earlier reading
  // may have moved: start from the top.
  ::rewinddir(d.get());
  return d;
}

}  // namespace nimbrel::posix
