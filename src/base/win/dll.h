// Win32 procedures bound by name on first use. Included only by Windows files.
#pragma once

#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include "base/win/handles.h"

namespace nimbrel::win {

// Loads `name` ("user32.dll") from the system folder only, never from the
// program's folder or the current directory. Empty on failure, with
// GetLastError telling why.
UniqueModule LoadSystemDll(const wchar_t* name);

// The procedure `name` of `module` as the function pointer type Fn; null when
// the module is null or has no such procedure.
template <class Fn>
Fn GetProc(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace nimbrel::win
