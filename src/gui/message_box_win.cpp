#include <windows.h>

#include <mutex>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/win/dll.h"
#include "gui/message_box.h"

namespace nimbrel::gui {
namespace {

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// user32.dll is loaded from the system directory the first time a box is
// shown and released at process exit.
MessageBoxWFn messageBoxW() {
  static win::UniqueModule user32;
  static MessageBoxWFn fn = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    user32 = win::LoadSystemDll(L"user32.dll");
    fn = win::GetProc<MessageBoxWFn>(user32.get(), "MessageBoxW");
  });
  return fn;
}

// Zero-terminated UTF-16, or nothing for a text that holds a NUL (the box
// then shows no text).
std::optional<std::wstring> wide(std::string_view s) {
  auto w = text::Utf8ToUtf16(s);
  if (!w) return std::nullopt;
  return std::wstring(w->begin(), w->end());
}

void show(std::string_view title, std::string_view text, UINT icon) {
  MessageBoxWFn fn = messageBoxW();
  if (fn == nullptr) return;
  auto wTitle = wide(title);
  auto wText = wide(text);
  fn(nullptr, wText ? wText->c_str() : nullptr, wTitle ? wTitle->c_str() : nullptr, MB_OK | icon);
}

}  // namespace

void ShowInfoMessage(std::string_view title, std::string_view text) {
  show(title, text, MB_ICONINFORMATION);
}

void ShowErrorMessage(std::string_view title, std::string_view text) {
  show(title, text, MB_ICONERROR);
}

}  // namespace nimbrel::gui
