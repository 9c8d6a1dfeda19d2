#include <windows.h>

#include <string>

#include "base/text.h"
#include "base/win/dll.h"
#include "status/sync_status.h"
#include "status/win32_view.h"

namespace nimbrel::status {
namespace {

// The user32 procedures this view calls, bound by name on first use. A
// procedure that cannot be bound stays null and its updates are skipped.
struct User32 {
  win::UniqueModule module;
  decltype(&::SetWindowTextW) setWindowTextW = nullptr;
  decltype(&::SendMessageW) sendMessageW = nullptr;
  decltype(&::EnableWindow) enableWindow = nullptr;
  decltype(&::PostMessageW) postMessageW = nullptr;
};

const User32& user32() {
  static const User32 api = [] {
    User32 u;
    u.module = win::LoadSystemDll(L"user32.dll");
    u.setWindowTextW = win::GetProc<decltype(u.setWindowTextW)>(u.module.get(), "SetWindowTextW");
    u.sendMessageW = win::GetProc<decltype(u.sendMessageW)>(u.module.get(), "SendMessageW");
    u.enableWindow = win::GetProc<decltype(u.enableWindow)>(u.module.get(), "EnableWindow");
    u.postMessageW = win::GetProc<decltype(u.postMessageW)>(u.module.get(), "PostMessageW");
    return u;
  }();
  return api;
}

HWND asHwnd(std::uintptr_t h) { return reinterpret_cast<HWND>(h); }

constexpr UINT kPbmSetPos = WM_USER + 2;  // PBM_SETPOS, without <commctrl.h>

class Win32StatusView final : public StatusView {
 public:
  explicit Win32StatusView(const Win32StatusHandles& h) : h_(h) {}

  bool HasWindow() const override { return h_.hwnd != 0; }
  bool HasPhaseLabel() const override { return h_.hLblPhase != 0; }
  bool HasDetailLabel() const override { return h_.hLblDetail != 0; }
  bool HasStatsLabel() const override { return h_.hLblStats != 0; }
  bool HasProgressBar() const override { return h_.hProgressBar != 0; }
  bool HasCancelButton() const override { return h_.hBtnCancel != 0; }

  void SetPhaseText(std::string_view text) override { setText(h_.hLblPhase, text); }
  void SetDetailText(std::string_view text) override { setText(h_.hLblDetail, text); }
  void SetStatsText(std::string_view text) override { setText(h_.hLblStats, text); }

  void SetProgressPos(int pos) override {
    const User32& u = user32();
    if (h_.hProgressBar == 0 || u.sendMessageW == nullptr) return;
    u.sendMessageW(asHwnd(h_.hProgressBar), kPbmSetPos, static_cast<WPARAM>(pos), 0);
  }

  void DisableCancel() override {
    const User32& u = user32();
    if (h_.hBtnCancel == 0 || u.enableWindow == nullptr) return;
    u.enableWindow(asHwnd(h_.hBtnCancel), FALSE);
  }

  void PostWorkerDone() override {
    const User32& u = user32();
    if (h_.hwnd == 0 || u.postMessageW == nullptr) return;
    u.postMessageW(asHwnd(h_.hwnd), kWmWorkerDone, 0, 0);
  }

 private:
  // Labels take UTF-16; a text that cannot be converted (it holds a NUL)
  // empties the label. Sent from the task thread, SetWindowTextW returns only
  // after the window thread has applied it.
  static void setText(std::uintptr_t control, std::string_view text) {
    const User32& u = user32();
    if (control == 0 || u.setWindowTextW == nullptr) return;
    Result<std::u16string> wide = text::Utf8ToUtf16(text);
    std::u16string converted = wide ? std::move(*wide) : std::u16string();
    u.setWindowTextW(asHwnd(control), reinterpret_cast<const wchar_t*>(converted.c_str()));
  }

  const Win32StatusHandles h_;
};

}  // namespace

std::shared_ptr<StatusView> NewWin32StatusView(const Win32StatusHandles& handles) {
  return std::make_shared<Win32StatusView>(handles);
}

}  // namespace nimbrel::status
