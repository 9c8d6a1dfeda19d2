/*
 * Implements the same file operations with the Win32 wide-character API, converting each UTF-8
 * path to UTF-16 first. ReplaceFileAtomically creates a temporary file with a random name beside
 * the target, writes and flushes it, and moves it over the target with MoveFileExW. On every
 * failure it closes and deletes the temporary file. Folder parsing keeps the volume part apart
 * from the rest by means of the winpath helpers.
 */
#include <windows.h>

#include <ctime>
#include <random>

#include "base/text.h"
#include "base/unique_handle.h"
#include "base/win/handles.h"
#include "base/win/system_error.h"
#include "base/winpath.h"
#include "config/file_io.h"

namespace nimbrel::config::detail {
namespace {

using win::UniqueWinHandle;

Error osError(std::string_view op, std::string_view path, DWORD code) {
  // The message comes from win::SystemError, given "op path" and the Windows error code.
  return win::SystemError(std::string(op) + " " + std::string(path), code);
}

// A zero-terminated UTF-16 path; fails for a path holding a NUL.
Result<std::wstring> widePath(std::string_view op, std::string_view path) {
  // Copying into a std::wstring gives the terminating zero the W functions need.
  auto w = text::Utf8ToUtf16(path);
  if (!w) return osError(op, path, ERROR_INVALID_NAME);
  return std::wstring(w->begin(), w->end());
}

}  // namespace

Result<std::string> ReadWholeFile(std::string_view path, bool* notFound) {
  *notFound = false;
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  // The share flags let other processes read, write or delete the file during the read, so an open
  // handle elsewhere does not block it.
  UniqueWinHandle h(::CreateFileW(wide->c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    DWORD err = ::GetLastError();
    *notFound = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return osError("open", path, err);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      return osError("read", path, ::GetLastError());
    }
    // ReadFile succeeding with zero bytes read marks end of file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::string DirName(std::string_view path) {
  std::string vol = winpath::VolumeName(path);
  std::string_view rest = path.substr(vol.size());
  std::size_t i = rest.size();
  while (i > 0 && !winpath::IsSeparator(rest[i - 1])) --i;
  std::string dir = winpath::Clean(rest.substr(0, i));
  return vol + dir;
}

void MakeDirs(std::string_view dir) {
  std::string d(dir);
  std::size_t start = winpath::VolumeName(d).size();
  // Starts after the volume part so no attempt is made to create the volume itself.
  for (std::size_t i = start + 1; i <= d.size(); ++i) {
    if (i == d.size() || winpath::IsSeparator(d[i])) {
      auto w = text::Utf8ToUtf16(d.substr(0, i));
      // An unconvertible prefix ends the loop, and the later write reports the failure.
      if (!w) return;
      std::wstring wide(w->begin(), w->end());
      ::CreateDirectoryW(wide.c_str(), nullptr);  // failures: the write reports
    }
  }
}

Status ReplaceFileAtomically(std::string_view path, std::string_view bytes) {
  // Converting the target first rejects a bad path before any file is created.
  auto target = widePath("open", path);
  if (!target) return target.error();
  const std::string dir = DirName(path);
  std::string prefix;
  if (dir != ".") prefix = dir;
  if (!prefix.empty() && !winpath::IsSeparator(prefix.back())) prefix += '\\';
  // The temporary name is the base name plus ".tmp-" and eight hex digits, in the target's folder,
  // or in the working directory when the folder is ".".
  prefix += winpath::Base(path) + ".tmp-";

  std::random_device rd;
  std::string tmp;
  std::wstring wtmp;
  UniqueWinHandle h;
  for (int attempt = 0; attempt < 100 && !h; ++attempt) {
    tmp = prefix + text::Format("%08x", static_cast<unsigned>(rd()));
    auto w = widePath("open", tmp);
    if (!w) return w.error();
    wtmp = std::move(*w);
    // CREATE_NEW fails with ERROR_FILE_EXISTS on a name clash, which draws a new name. Share mode
    // 0 keeps other processes from opening the file meanwhile.
    h = UniqueWinHandle(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h && ::GetLastError() != ERROR_FILE_EXISTS) return osError("open", tmp, ::GetLastError());
  }
  if (!h) return osError("open", tmp, ERROR_FILE_EXISTS);
  // The handle goes first: the file cannot be deleted while it is open.
  ScopeExit removeTmp([&] {
    h.reset();
    ::DeleteFileW(wtmp.c_str());
  });

  while (!bytes.empty()) {
    // WriteFile takes a DWORD length, so the data goes in chunks of at most 1 GiB. The loop also
    // covers a short write.
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) {
      return osError("write", tmp, ::GetLastError());
    }
    bytes.remove_prefix(n);
  }
  // Flushing before the move keeps a crash from leaving the target with data that was never
  // written.
  if (!::FlushFileBuffers(h.get())) return osError("sync", tmp, ::GetLastError());
  if (DWORD err = h.close(); err != 0) return osError("close", tmp, err);
  // MOVEFILE_REPLACE_EXISTING overwrites the old file. MOVEFILE_WRITE_THROUGH makes the call
  // return only once the move has reached the disk.
  if (!::MoveFileExW(wtmp.c_str(), target->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    return osError("rename " + tmp, path, err);
  }
  removeTmp.Dismiss();
  return Ok;
}

// localtime_s returns zero on success; its arguments come in the reverse order of localtime_r's.
bool ToLocalTime(std::time_t t, std::tm* out) { return ::localtime_s(out, &t) == 0; }

}  // namespace nimbrel::config::detail
