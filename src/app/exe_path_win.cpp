/*
 * Places the config file name in the folder of the running executable, found with
 * GetModuleFileNameW and converted to UTF-8, or returns the bare name when no path is had.
 */
#include <windows.h>

#include <string>

#include "app/options.h"
#include "base/text.h"
#include "base/winpath.h"
#include "config/config.h"

namespace nimbrel::app {

std::string DefaultConfigPath() {
  std::u16string exe;
  for (DWORD size = 260; size <= 32768 * 2; size *= 2) {
    std::wstring buf(size, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) break;
    // A return equal to the buffer size means the path was cut, so the buffer doubles and the call
    // is repeated.
    if (n < size) {
      exe.assign(buf.begin(), buf.begin() + n);
      break;
    }
  }
  std::string name(config::kConfigFileName);
  if (exe.empty()) return name;
  std::string path = text::Utf16ToUtf8(exe);

  // The folder part under Windows rules: volume, then everything up to the
  // last separator.
  std::string vol = winpath::VolumeName(path);
  std::string_view rest = std::string_view(path).substr(vol.size());
  std::size_t i = rest.size();
  while (i > 0 && !winpath::IsSeparator(rest[i - 1])) --i;
  std::string dir = vol + winpath::Clean(rest.substr(0, i));
  return winpath::Join(dir, name);
}

}  // namespace nimbrel::app
