// Local files with the platform's own rules: absolute paths, lexical joining,
// status queries and reading. POSIX calls on Linux; Win32 wide-character
// calls on Windows, always through the "\\?\" long-path form so that paths
// beyond 260 characters work. Used by the hash, the manifest builder and the
// file streamer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_handle.h"

namespace nimbrel::protocol {

// The platform's path separator.
#ifdef _WIN32
inline constexpr char kLocalSeparator = '\\';
#else
inline constexpr char kLocalSeparator = '/';
#endif

enum class FileKind {
  Regular,
  Directory,
  Link,   // symbolic link, junction or another name-surrogate reparse point
  Other,  // device, pipe, socket...
};

struct FileStatus {
  FileKind kind = FileKind::Other;
  std::int64_t size = 0;
  std::int64_t mod_time = 0;  // nanoseconds since 1970-01-01 00:00:00 UTC
};

// `path` made absolute against the current directory and cleaned lexically.
Result<std::string> AbsolutePath(std::string_view path);

// `base` (absolute, clean) joined with `rel` ("/"-separated), cleaned, in the
// platform's form.
std::string JoinLocal(std::string_view base, std::string_view rel);

// The lexical relative path from `base` to `target`, both absolute and
// clean, in the platform's form ("." when equal, leading ".." components when
// `target` is not below `base`). Fails when no relative path exists (for
// example different volumes).
Result<std::string> RelLocal(std::string_view base, std::string_view target);

// Status of a path. `follow_links` decides whether a link itself or its
// target is described.
Result<FileStatus> StatPath(const std::string& path, bool follow_links);

// A file open for reading. Move-only; closes on destruction.
class LocalFile {
 public:
  // Opens `path` for reading, following links.
  static Result<LocalFile> Open(const std::string& path);
  // Opens the regular file `rel` (platform form, relative and clean) below the
  // directory `base` without following a link at or below `base`: a link on
  // the way fails the open, so a file outside `base` is never read through
  // one. `base` itself may be a link.
  static Result<LocalFile> OpenBeneath(const std::string& base, const std::string& rel);

  LocalFile(LocalFile&& other) noexcept = default;
  LocalFile& operator=(LocalFile&& other) noexcept = default;

  // Reads up to `n` bytes; 0 at the end of the file.
  Result<std::size_t> Read(void* buf, std::size_t n);
  // Status of the open file.
  Result<FileStatus> Stat() const;
  // Back to the first byte.
  Status Rewind();

  const std::string& Path() const { return path_; }

 private:
  // An fd or a HANDLE, as a number; -1 (also INVALID_HANDLE_VALUE) is none.
  struct HandleTraits {
    static constexpr std::intptr_t Invalid() noexcept { return -1; }
    static int Close(std::intptr_t handle) noexcept;  // in the platform file
  };

  LocalFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  UniqueHandle<HandleTraits> handle_;
  std::string path_;  // for error texts
};

}  // namespace nimbrel::protocol
