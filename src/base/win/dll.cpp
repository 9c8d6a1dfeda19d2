/*
 * Loads system-folder DLLs into a handle that frees them.
 */
#include "base/win/dll.h"

namespace nimbrel::win {

UniqueModule LoadSystemDll(const wchar_t* name) {
  return UniqueModule(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace nimbrel::win
