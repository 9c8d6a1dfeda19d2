#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "status/sync_status.h"
#include "status/win32_view.h"

namespace nimbrel::status {
namespace {

using namespace std::chrono_literals;

struct WindowCloser {
  void operator()(HWND h) const { DestroyWindow(h); }
};
using Window = std::unique_ptr<std::remove_pointer_t<HWND>, WindowCloser>;

constexpr wchar_t kClassName[] = L"NimbrelStatusViewTest";

// A hidden stand-in for the progress window: a top-level window holding the
// real controls (three STATIC labels, a progress bar on 0..1000, a button).
struct ProgressWindow {
  Window window;
  HWND phase = nullptr, detail = nullptr, bar = nullptr, stats = nullptr, cancel = nullptr;

  static ProgressWindow Create() {
    static const bool registered = [] {
      INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
      InitCommonControlsEx(&icc);
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kClassName;
      return RegisterClassW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    ProgressWindow w;
    HINSTANCE inst = GetModuleHandleW(nullptr);
    w.window.reset(CreateWindowExW(0, kClassName, L"Syncing: test",
                                   WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 520, 230,
                                   nullptr, nullptr, inst, nullptr));
    HWND parent = w.window.get();
    auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id) {
      return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 100, 20,
                             parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             inst, nullptr);
    };
    w.phase = child(L"STATIC", L"Connecting to Host...", 0, 0);
    w.detail = child(L"STATIC", L"Preparing synchronization...", 0, 0);
    w.bar = child(L"msctls_progress32", nullptr, PBS_SMOOTH, 0);
    w.stats = child(L"STATIC", L"", 0, 0);
    w.cancel = child(L"BUTTON", L"Cancel", BS_PUSHBUTTON, IDCANCEL);
    SendMessageW(w.bar, PBM_SETRANGE32, 0, 1000);
    return w;
  }

  Win32StatusHandles Handles() const {
    auto u = [](HWND h) { return reinterpret_cast<std::uintptr_t>(h); };
    return {u(window.get()), u(phase), u(detail), u(stats), u(bar), u(cancel)};
  }
};

std::wstring textOf(HWND h) {
  wchar_t buf[512] = {};
  GetWindowTextW(h, buf, 512);
  return buf;
}

int posOf(HWND h) { return static_cast<int>(SendMessageW(h, PBM_GETPOS, 0, 0)); }

// Counts (and removes) the worker-done notices queued for `hwnd`.
int takeWorkerDone(HWND hwnd) {
  int n = 0;
  MSG msg;
  while (PeekMessageW(&msg, hwnd, kWmWorkerDone, kWmWorkerDone, PM_REMOVE)) ++n;
  return n;
}

// Catches texts not converted to UTF-16 (or converted lossily), the bar not
// moved, a NUL-holding text shown partly, the cancel texts or the disabled
// button missing, and a second worker-done notice.
TEST(Win32StatusViewTest, DrivesRealControls) {
  ProgressWindow w = ProgressWindow::Create();
  ASSERT_NE(w.window.get(), nullptr);
  ASSERT_NE(w.bar, nullptr);
  SyncStatusController c(NewWin32StatusView(w.Handles()));

  c.SetPhase("Uploading Files to Host...");
  EXPECT_EQ(textOf(w.phase), L"Uploading Files to Host...");
  c.SetDetail("Uploading: r\xC3\xA9sum\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt");
  EXPECT_EQ(textOf(w.detail), L"Uploading: r\u00e9sum\u00e9/\u65e5\u672c.txt");
  c.SetFileStats(3, 10, 1536, 3072);
  EXPECT_EQ(textOf(w.stats), L"File 3 of 10 (50%) \u2022 1.5 KB / 3.0 KB");

  struct Row {
    std::int64_t done, total;
    int want;
  };
  for (const Row& r : {Row{1, 3, 333}, Row{5, 0, 0}, Row{3, 2, 1000}, Row{999, 1000, 999}}) {
    SCOPED_TRACE(testing::Message() << r.done << "/" << r.total);
    c.SetProgress(r.done, r.total);
    EXPECT_EQ(posOf(w.bar), r.want);
  }

  c.SetDetail(std::string("bad\0text", 8));
  EXPECT_EQ(textOf(w.detail), L"");

  EXPECT_TRUE(IsWindowEnabled(w.cancel));
  int hookRuns = 0;
  c.SetCancelHook([&] { ++hookRuns; });
  c.Cancel();
  c.SetPhase("Uploading Files to Host...");  // the task may still report
  c.Cancel();
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(textOf(w.phase), L"Uploading Files to Host...");  // the second cancel wrote nothing
  EXPECT_EQ(textOf(w.detail), L"Stopping network transfers and rolling back...");
  EXPECT_FALSE(IsWindowEnabled(w.cancel));

  EXPECT_EQ(takeWorkerDone(w.window.get()), 0);
  c.Finish(ErrSyncCancelled);
  c.Finish(Ok);
  EXPECT_EQ(takeWorkerDone(w.window.get()), 1);
  EXPECT_TRUE(c.TaskResult().error().Is(ErrSyncCancelled));
}

// Catches updates from the task thread that are posted instead of sent (not
// yet applied when the call returns) or that deadlock against the window
// thread's message loop.
TEST(Win32StatusViewTest, TaskThreadUpdatesAreAppliedByTheWindowThread) {
  ProgressWindow w = ProgressWindow::Create();
  ASSERT_NE(w.window.get(), nullptr);
  SyncStatusController c(NewWin32StatusView(w.Handles()));
  std::wstring seenByTask;
  int posSeenByTask = -1;
  std::thread task([&] {
    c.SetPhase("Finalizing...");
    c.SetProgress(1, 2);
    // Sent, not posted: applied by the time the calls return.
    seenByTask = textOf(w.phase);
    posSeenByTask = posOf(w.bar);
    c.Finish(Ok);
  });

  // The window thread's loop, bounded in time, until the worker-done notice.
  bool done = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.hwnd == w.window.get() && msg.message == kWmWorkerDone) done = true;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  task.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(seenByTask, L"Finalizing...");
  EXPECT_EQ(posSeenByTask, 500);
  EXPECT_TRUE(c.TaskResult().ok());
}

// Catches a zero handle dereferenced or sent to (which would reach every
// top-level window) instead of the update being skipped.
TEST(Win32StatusViewTest, ZeroHandlesAreSkipped) {
  ProgressWindow w = ProgressWindow::Create();
  Win32StatusHandles only{};
  only.hLblPhase = reinterpret_cast<std::uintptr_t>(w.phase);
  SyncStatusController c(NewWin32StatusView(only));
  c.SetPhase("Sync Complete!");
  c.SetDetail("d");
  c.SetProgress(1, 1);
  c.SetFileStats(1, 1, 1, 1);
  c.Cancel();
  c.Finish(Ok);
  EXPECT_EQ(textOf(w.phase), L"Cancelling sync...");
  EXPECT_EQ(textOf(w.detail), L"Preparing synchronization...");
  EXPECT_EQ(posOf(w.bar), 0);
  EXPECT_TRUE(IsWindowEnabled(w.cancel));
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, kWmWorkerDone, kWmWorkerDone, PM_REMOVE));
}

}  // namespace
}  // namespace nimbrel::status
