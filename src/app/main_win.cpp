/*
 * Windows entry point that converts the runtime's wide argument list to UTF-8 and runs the client
 * with the real hooks.
 */
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/client.h"
#include "base/text.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The C runtime has already split the command line.
  std::vector<std::string> args;
  for (int i = 0; i < __argc; ++i) {
    const wchar_t* a = __wargv[i];
    // wchar_t is 16 bits on Windows, so each argument is read as UTF-16.
    args.push_back(nimbrel::text::Utf16ToUtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(a), std::wcslen(a))));
  }
  return nimbrel::app::RunClient(args, nimbrel::app::DefaultClientHooks());
}
