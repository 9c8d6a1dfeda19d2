// Win32 handles under one owner. Included only by Windows files.
#pragma once

#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include "base/unique_handle.h"

namespace nimbrel::win {

// Closes with CloseHandle. Both INVALID_HANDLE_VALUE (CreateFileW's failure)
// and null (most other creators' failure) mean "no handle".
struct WinHandleTraits {
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HANDLE h) noexcept { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static DWORD Close(HANDLE h) noexcept { return ::CloseHandle(h) ? 0 : ::GetLastError(); }
};
using UniqueWinHandle = UniqueHandle<WinHandleTraits>;

// A FindFirstFileExW search, closed with FindClose.
struct FindHandleTraits {
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static DWORD Close(HANDLE h) noexcept { return ::FindClose(h) ? 0 : ::GetLastError(); }
};
using UniqueFindHandle = UniqueHandle<FindHandleTraits>;

// A loaded DLL, released with FreeLibrary.
struct ModuleTraits {
  static HMODULE Invalid() noexcept { return nullptr; }
  static DWORD Close(HMODULE m) noexcept { return ::FreeLibrary(m) ? 0 : ::GetLastError(); }
};
using UniqueModule = UniqueHandle<ModuleTraits>;

// Memory that a Win32 call allocated for its caller, released with LocalFree.
struct LocalTraits {
  static HLOCAL Invalid() noexcept { return nullptr; }
  static DWORD Close(HLOCAL p) noexcept { return ::LocalFree(p) == nullptr ? 0 : ::GetLastError(); }
};
using UniqueLocal = UniqueHandle<LocalTraits>;

}  // namespace nimbrel::win
