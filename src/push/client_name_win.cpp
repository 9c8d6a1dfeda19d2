/*
 * Returns the computer's physical DNS host name as UTF-8, or "Client-PC" when it cannot be read.
 */
#include <windows.h>

#include <string>

#include "base/text.h"
#include "push/push_task.h"

namespace nimbrel::push {

std::string ClientName() {
  DWORD size = 0;
  // This first call only asks for the buffer size, which counts the closing NUL.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "Client-PC";
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size) || size == 0) {
    return "Client-PC";
  }
  // After the second call, size excludes the NUL, so this trims it.
  buf.resize(size);
  std::string name = text::Utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), buf.size()));
  return name.empty() ? "Client-PC" : name;
}

}  // namespace nimbrel::push
