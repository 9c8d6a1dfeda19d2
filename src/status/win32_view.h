// The progress window's controls as a StatusView (Windows only).
//
// The window code creates the controls and hands their handles over here;
// the view sets label texts (SetWindowTextW), the bar position (PBM_SETPOS),
// disables the Cancel button and posts WM_WORKER_DONE to the window. A zero
// handle means that control does not exist. The user32 procedures are bound
// by name on first use.
#pragma once

#include <cstdint>
#include <memory>

#include "status/status_view.h"

namespace nimbrel::status {

// Window handles (HWND) as opaque integers; zero when missing.
struct Win32StatusHandles {
  std::uintptr_t hwnd = 0;          // the progress window
  std::uintptr_t hLblPhase = 0;     // phase label
  std::uintptr_t hLblDetail = 0;    // detail label
  std::uintptr_t hLblStats = 0;     // statistics label
  std::uintptr_t hProgressBar = 0;  // progress bar, range 0..1000
  std::uintptr_t hBtnCancel = 0;    // Cancel button
};

#if defined(_WIN32)
// The view over `handles`. It does not own the windows; they must outlive the
// last update (the window is destroyed only after the worker-done notice).
std::shared_ptr<StatusView> NewWin32StatusView(const Win32StatusHandles& handles);
#endif

}  // namespace nimbrel::status
