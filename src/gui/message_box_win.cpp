#include <windows.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "gui/message_box.h"

namespace nimbrel::gui {
namespace {

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// user32.dll, loaded from the system directory the first time a box is
// shown and released at process exit; move-only.
class Module {
 public:
  Module() = default;
  explicit Module(HMODULE h) : h_(h) {}
  ~Module() {
    if (h_ != nullptr) ::FreeLibrary(h_);
  }
  Module(Module&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Module& operator=(Module&& o) noexcept {
    if (this != &o) {
      if (h_ != nullptr) ::FreeLibrary(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  HMODULE get() const { return h_; }

 private:
  HMODULE h_ = nullptr;
};

MessageBoxWFn messageBoxW() {
  static Module user32;
  static MessageBoxWFn fn = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    user32 = Module(::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (user32.get() != nullptr) {
      fn = reinterpret_cast<MessageBoxWFn>(
          reinterpret_cast<void*>(::GetProcAddress(user32.get(), "MessageBoxW")));
    }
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
