/*
 * Implements the local-file layer with Win32 wide-character calls. Every path handed to
 * CreateFileW first goes through LongPath into the "\\?\" form, and QueryHandle turns an open
 * handle into a FileStatus plus the volume serial number and file index that identify the file.
 * OpenForQuery opens for attribute reads only and serves StatPath, IdentityOf and OpenBeneath.
 * OpenBeneath examines each component as itself, then opens the file by path and compares
 * identities.
 */
#include <windows.h>

#include <vector>

#include "base/text.h"
#include "base/win/system_error.h"
#include "base/winpath.h"
#include "protocol/localfile.h"
#include "protocol/win_file_util.h"

namespace nimbrel::protocol {
namespace win {

std::string ErrorText(DWORD code) {
  // Trailing spaces and periods of the system text are dropped below, so it closes the "op path:
  // text" form without a full stop.
  std::string out = ::nimbrel::win::SystemMessage(code);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

Error OsError(std::string_view op, std::string_view path, DWORD code) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + ErrorText(code));
}

// The "\\?\" form turns off the system's own handling of ".", ".." and "/" separators, so abs_path
// must already be absolute and clean.
Result<std::wstring> LongPath(std::string_view abs_path) {
  std::string p(abs_path);
  // A UNC path "\\server\share\x" becomes "\\?\UNC\server\share\x"; a drive path "C:\x" becomes
  // "\\?\C:\x".
  if (p.starts_with("\\\\?\\")) {
    // already in long form
  } else if (p.starts_with("\\\\")) {
    p = "\\\\?\\UNC\\" + p.substr(2);
  } else {
    p = "\\\\?\\" + p;
  }
  auto w = text::Utf8ToUtf16(p);
  if (!w) return w.error();
  return std::wstring(w->begin(), w->end());
}

std::int64_t FileTimeToUnixNs(const FILETIME& ft) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  constexpr std::int64_t kEpochDiff = 116444736000000000;  // 1601 to 1970 in 100 ns
  // FILETIME counts 100 ns ticks since 1601: kEpochDiff + 10 ticks become 1000 ns, and times
  // before 1970 turn negative.
  return (ticks - kEpochDiff) * 100;
}

FileKind Classify(DWORD attributes, DWORD reparse_tag) {
  // Only name-surrogate reparse points count as links; any other reparse point is classified by
  // its directory or device attribute like a plain entry.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag)) {
    return FileKind::Link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::Other;
  return FileKind::Regular;
}

}  // namespace win

namespace {

struct HandleInfo {
  FileStatus status;
  DWORD volume = 0;
  std::uint64_t index = 0;
};

Result<HandleInfo> QueryHandle(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return win::OsError("stat", path, ::GetLastError());
  DWORD tag = 0;
  // The tag is fetched only for reparse points; a failed query leaves 0, no name surrogate, so
  // other attributes decide.
  if ((bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) {
      tag = ti.ReparseTag;
    }
  }
  HandleInfo info;
  info.status.kind = win::Classify(bi.dwFileAttributes, tag);
  // A handle whose attributes say regular file but that is not a disk file, such as a pipe or
  // console, counts as Other.
  if (info.status.kind == FileKind::Regular && ::GetFileType(h) != FILE_TYPE_DISK) {
    info.status.kind = FileKind::Other;
  }
  info.status.size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  info.status.mod_time = win::FileTimeToUnixNs(bi.ftLastWriteTime);
  info.volume = bi.dwVolumeSerialNumber;
  info.index = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return info;
}

// Opens for attribute queries only; `no_follow` opens a link itself.
Result<win::UniqueWinHandle> OpenForQuery(const std::string& path, bool no_follow) {
  auto w = win::LongPath(path);
  if (!w) return w.error();
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open directories as well;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  win::UniqueWinHandle h(::CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h) return win::OsError(no_follow ? "lstat" : "stat", path, ::GetLastError());
  return h;
}

}  // namespace

namespace win {
Result<FileIdentity> IdentityOf(const std::string& path) {
  auto h = OpenForQuery(path, /*no_follow=*/false);
  if (!h) return h.error();
  auto info = QueryHandle(h->get(), path);
  if (!info) return info.error();
  return FileIdentity{info->volume, info->index};
}
}  // namespace win

Result<std::string> AbsolutePath(std::string_view path) {
  if (path.empty()) path = ".";
  if (winpath::IsAbs(path)) return winpath::Clean(path);
  auto w = text::Utf8ToUtf16(path);
  if (!w) return w.error();
  std::wstring in(w->begin(), w->end());
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(),
                                       nullptr);
    if (n == 0) return win::OsError("GetFullPathName", path, ::GetLastError());
    // On success n excludes the terminator; when the buffer is short n is the size needed with it,
    // so the buffer grows to n + 1 and the call repeats.
    if (n < buf.size()) {
      return winpath::Clean(
          text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n)));
    }
    buf.resize(n + 1);
  }
}

std::string JoinLocal(std::string_view base, std::string_view rel) {
  return winpath::Join(base, winpath::FromSlash(rel));
}

Result<std::string> RelLocal(std::string_view base, std::string_view target) {
  return winpath::Rel(base, target);
}

Result<FileStatus> StatPath(const std::string& path, bool follow_links) {
  auto h = OpenForQuery(path, !follow_links);
  if (!h) return h.error();
  auto info = QueryHandle(h->get(), path);
  if (!info) return info.error();
  return info->status;
}

Result<LocalFile> LocalFile::Open(const std::string& path) {
  // LongPath needs an absolute path, so a relative one is resolved first; the stored path stays as
  // the caller gave it.
  auto abs = AbsolutePath(path);
  if (!abs) return abs.error();
  auto w = win::LongPath(*abs);
  if (!w) return w.error();
  HANDLE h = ::CreateFileW(w->c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::OsError("open", path, ::GetLastError());
  return LocalFile(reinterpret_cast<std::intptr_t>(h), path);
}

Result<LocalFile> LocalFile::OpenBeneath(const std::string& base, const std::string& rel) {
  const std::string full = JoinLocal(base, rel);
  // Every directory between `base` and the file, and the file itself, must
  // not be a link: each is opened as itself and examined.
  std::string prefix = base;
  std::size_t i = 0;
  const std::string r = winpath::Clean(rel);
  HandleInfo leaf_info;
  for (;;) {
    std::size_t j = r.find('\\', i);
    const bool last = j == std::string::npos;
    if (last) j = r.size();
    // The prefix grows one component per pass: base "C:\b" and rel "x\y.txt" check "C:\b\x" and
    // then "C:\b\x\y.txt".
    prefix = winpath::Join(prefix, std::string_view(r).substr(i, j - i));
    auto h = OpenForQuery(prefix, /*no_follow=*/true);
    if (!h) return h.error();
    auto info = QueryHandle(h->get(), full);
    if (!info) return info.error();
    if (info->status.kind == FileKind::Link) {
      return Error::New("open " + full + ": the path leads through a link");
    }
    if (last) {
      if (info->status.kind != FileKind::Regular) {
        return Error::New("open " + full + ": not a regular file");
      }
      leaf_info = *info;
      break;
    }
    i = j + 1;
  }
  // Now open for reading and make sure it is still the file examined.
  auto f = Open(full);
  if (!f) return f.error();
  auto info = QueryHandle(reinterpret_cast<HANDLE>(f->handle_.get()), full);
  if (!info) return info.error();
  // Open follows links, so the file could have changed between the check and the open; equal
  // volume and index prove the opened file is the one examined.
  if (info->volume != leaf_info.volume || info->index != leaf_info.index ||
      info->status.kind != FileKind::Regular) {
    return Error::New("open " + full + ": the file was replaced while being opened");
  }
  return f;
}

int LocalFile::HandleTraits::Close(std::intptr_t handle) noexcept {
  return static_cast<int>(::nimbrel::win::WinHandleTraits::Close(reinterpret_cast<HANDLE>(handle)));
}

Result<std::size_t> LocalFile::Read(void* buf, std::size_t n) {
  // ReadFile takes a DWORD count, so one call reads at most 0x40000000 bytes and the caller gets a
  // short count.
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_.get()), buf, want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    // These two codes count as end of file, returning 0 as the POSIX Read does at the end.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return win::OsError("read", path_, err);
  }
  return static_cast<std::size_t>(got);
}

Result<FileStatus> LocalFile::Stat() const {
  auto info = QueryHandle(reinterpret_cast<HANDLE>(handle_.get()), path_);
  if (!info) return info.error();
  return info->status;
}

Status LocalFile::Rewind() {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(handle_.get()), zero, nullptr, FILE_BEGIN)) {
    return win::OsError("seek", path_, ::GetLastError());
  }
  return Ok;
}

}  // namespace nimbrel::protocol
