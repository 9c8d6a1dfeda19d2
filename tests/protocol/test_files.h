// Real files for tests: a temporary directory removed afterwards, and
// helpers that create directories and files by absolute path. On Windows
// they go through the "\\?\" form, so paths beyond 260 characters work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#endif

namespace nimbrel::testing {

#ifdef _WIN32
inline constexpr char kSep = '\\';

// Converts UTF-8 to UTF-16 in two calls: the first returns the needed length, and the second fills
// a string of exactly that size.
inline std::wstring Wide(const std::string& s) {
  std::wstring w(static_cast<std::size_t>(
                     ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0)),
                 L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                        static_cast<int>(w.size()));
  return w;
}
inline std::wstring Long(const std::string& path) { return L"\\\\?\\" + Wide(path); }

// Creates only the last component: its parents must exist, and an existing directory gives false.
inline bool MakeDir(const std::string& path) {
  return ::CreateDirectoryW(Long(path).c_str(), nullptr) != 0;
}

// CREATE_ALWAYS truncates an existing file. Empty data skips the write, and success needs every
// byte written.
inline bool WriteFile(const std::string& path, std::string_view data) {
  HANDLE h = ::CreateFileW(Long(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = data.empty() || (::WriteFile(h, data.data(), static_cast<DWORD>(data.size()),
                                               &written, nullptr) &&
                                   written == data.size());
  ::CloseHandle(h);
  return ok;
}

// Deletes children before the directory itself. A directory that is a reparse point is removed as
// an entry and not descended into, so its target's contents stay.
inline void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW((Long(path) + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::string child =
          path + "\\" + std::string(name.begin(), name.end());  // test names are ASCII
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveTree(child);
      } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::RemoveDirectoryW(Long(child).c_str());
      } else {
        ::DeleteFileW(Long(child).c_str());
      }
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
  }
  ::RemoveDirectoryW(Long(path).c_str());
}

// Sets only the last-write time. Backup semantics lets the handle open a directory as well as a
// file.
inline bool SetModTime(const std::string& path, std::int64_t unix_ns) {
  HANDLE h = ::CreateFileW(Long(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // FILETIME counts 100 ns ticks from another epoch, so nanoseconds are divided by 100, dropping
  // the remainder, and the fixed epoch offset is added.
  const std::uint64_t ticks = static_cast<std::uint64_t>(unix_ns / 100 + 116444736000000000LL);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &ft) != 0;
  ::CloseHandle(h);
  return ok;
}

// Returns a prefix, not a directory: the temp path with trailing backslashes stripped, then the
// process id and a dash for TempDir to complete.
inline std::string NewTempDirPath() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::wstring w(buf, n);
  while (!w.empty() && w.back() == L'\\') w.pop_back();
  std::string base(w.begin(), w.end());
  return base + "\\nimbrel-test-" + std::to_string(::GetCurrentProcessId()) + "-";
}
#else
inline constexpr char kSep = '/';

// Mode 0755 is further reduced by the umask, and parents must exist.
inline bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

inline bool WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Errors land in ec and are dropped, so cleanup never throws from the destructor.
inline void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

inline bool SetModTime(const std::string& path, std::int64_t unix_ns) {
  // Access and modification times both get the value. For example, 1700000000123456789 ns splits
  // into 1700000000 s and 123456789 ns.
  const timespec ts[2] = {{unix_ns / 1000000000, unix_ns % 1000000000},
                          {unix_ns / 1000000000, unix_ns % 1000000000}};
  // AT_SYMLINK_NOFOLLOW sets a link's own time instead of its target's.
  return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

inline std::string NewTempDirPath() {
  return std::filesystem::temp_directory_path().string() + "/nimbrel-test-" +
         std::to_string(::getpid()) + "-";
}
#endif

// A fresh empty directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // A steady-clock count plus a process-wide atomic counter keeps directories made in the same
    // tick or by concurrent threads apart.
    path_ = NewTempDirPath() + std::to_string(stamp) + "-" + std::to_string(counter++);
    MakeDir(path_);
  }
  ~TempDir() { RemoveTree(path_); }
  // Copying is deleted so no two objects remove the same tree.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` uses "/"; the result uses the platform's separator.
  std::string operator/(std::string_view rel) const {
    // rel is not normalized. For example, /tmp/x with "a/b" gives /tmp/x/a/b on POSIX, and an
    // empty rel leaves a trailing separator.
    std::string out = path_;
    out += kSep;
    for (char c : rel) out += c == '/' ? kSep : c;
    return out;
  }

 private:
  std::string path_;
};

// A path with control bytes made visible, for test traces.
inline std::string PrintablePath(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) {
      // Written as \x plus the decimal byte value, so NUL becomes \x0 and tab becomes \x9.
      out += "\\x" + std::to_string(static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Bytes that differ from position to position, so swapped blocks show.
inline std::string PatternBytes(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  // Deterministic per seed, so a test can rebuild the expected bytes, and a shorter result is a
  // prefix of a longer one.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    // Each byte is the top 8 bits of the next linear congruential state.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace nimbrel::testing
