/*
 * Turns Win32 error codes into UTF-8 text: SystemText asks FormatMessageW for a buffer it
 * allocates, SystemMessage falls back to a numbered text, and SystemError puts a caller's label in
 * front.
 */
#include "base/win/system_error.h"

#include "base/text.h"
#include "base/win/handles.h"

namespace nimbrel::win {

std::string SystemText(unsigned long code, HMODULE module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                   nullptr);
  // Taking ownership before checking n frees the buffer on every return path.
  UniqueLocal owned(buf);
  if (n == 0 || buf == nullptr) return std::string();
  return text::TrimSpace(
      text::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n)));
}

std::string SystemMessage(unsigned long code) {
  std::string msg = SystemText(code);
  if (msg.empty()) msg = text::Format("Windows error %lu", code);
  return msg;
}

Error SystemError(std::string_view what, unsigned long code) {
  return Error::New(std::string(what) + ": " + SystemMessage(code));
}

}  // namespace nimbrel::win
