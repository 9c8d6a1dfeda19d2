#include <windows.h>

#include <ctime>
#include <random>
#include <utility>

#include "base/text.h"
#include "base/winpath.h"
#include "config/file_io.h"

namespace nimbrel::config::detail {
namespace {

// Owns one kernel file handle; move-only.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes now; false when CloseHandle failed (GetLastError has the code).
  bool close() {
    if (!*this) return true;
    return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
  }
  void reset() {
    if (*this) ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n != 0 && buf != nullptr) {
    msg = text::TrimSpace(text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<char16_t*>(buf), n)));
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (msg.empty()) msg = text::Format("Windows error %lu", static_cast<unsigned long>(code));
  return msg;
}

Error osError(std::string_view op, std::string_view path, DWORD code) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + systemMessage(code));
}

// A zero-terminated UTF-16 path; fails for a path holding a NUL.
Result<std::wstring> widePath(std::string_view op, std::string_view path) {
  auto w = text::Utf8ToUtf16(path);
  if (!w) return osError(op, path, ERROR_INVALID_NAME);
  return std::wstring(w->begin(), w->end());
}

// Removes a file on every way out unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::wstring path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void release() { path_.clear(); }

 private:
  std::wstring path_;
};

}  // namespace

Result<std::string> ReadWholeFile(std::string_view path, bool* notFound) {
  *notFound = false;
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  UniqueHandle h(::CreateFileW(wide->c_str(), GENERIC_READ,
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
  for (std::size_t i = start + 1; i <= d.size(); ++i) {
    if (i == d.size() || winpath::IsSeparator(d[i])) {
      auto w = text::Utf8ToUtf16(d.substr(0, i));
      if (!w) return;
      std::wstring wide(w->begin(), w->end());
      ::CreateDirectoryW(wide.c_str(), nullptr);  // failures: the write reports
    }
  }
}

Status ReplaceFileAtomically(std::string_view path, std::string_view bytes) {
  auto target = widePath("open", path);
  if (!target) return target.error();
  const std::string dir = DirName(path);
  std::string prefix;
  if (dir != ".") prefix = dir;
  if (!prefix.empty() && !winpath::IsSeparator(prefix.back())) prefix += '\\';
  prefix += winpath::Base(path) + ".tmp-";

  std::random_device rd;
  std::string tmp;
  std::wstring wtmp;
  UniqueHandle h;
  for (int attempt = 0; attempt < 100 && !h; ++attempt) {
    tmp = prefix + text::Format("%08x", static_cast<unsigned>(rd()));
    auto w = widePath("open", tmp);
    if (!w) return w.error();
    wtmp = std::move(*w);
    h = UniqueHandle(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h && ::GetLastError() != ERROR_FILE_EXISTS) return osError("open", tmp, ::GetLastError());
  }
  if (!h) return osError("open", tmp, ERROR_FILE_EXISTS);
  RemoveOnExit cleanup(wtmp);

  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    if (!::WriteFile(h.get(), bytes.data(), chunk, &n, nullptr)) {
      return osError("write", tmp, ::GetLastError());
    }
    bytes.remove_prefix(n);
  }
  if (!::FlushFileBuffers(h.get())) return osError("sync", tmp, ::GetLastError());
  if (!h.close()) return osError("close", tmp, ::GetLastError());
  if (!::MoveFileExW(wtmp.c_str(), target->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    return Error::New("rename " + tmp + " " + std::string(path) + ": " + systemMessage(err));
  }
  cleanup.release();
  return Ok;
}

bool ToLocalTime(std::time_t t, std::tm* out) { return ::localtime_s(out, &t) == 0; }

}  // namespace nimbrel::config::detail
