// The progress and cancel channel between a push task and the view that
// follows it.
//
// The task (on its worker thread) reports its phase, a detail line, file and
// byte statistics and the progress through the controller, and polls
// IsCancelled between steps. The window thread delivers the user's cancel
// through Cancel, which runs the task's current cancel hook so that a blocked
// dial, read or write fails at once. When the task has returned, the worker
// calls Finish, which stores the result and posts the worker-done notice.
//
// The controller works without a view (or with a view that lacks controls):
// the screen updates are skipped and the state still changes.
//
// Lifetime: the task thread's last access is inside Finish, just after the
// worker-done notice; keep the controller alive until that thread has been
// joined.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "status/status_view.h"

namespace nimbrel::status {

// The one error value that tells a user's cancel from a failure. The push task
// and the connection cascade return this very value when they stop because of
// a cancel; test for it with Error::Is, which also sees through wrapping.
extern const Error ErrSyncCancelled;

// Window message of the worker-done notice (WM_USER + 101).
inline constexpr unsigned kWmWorkerDone = 1125;

// Longest detail text shown whole, in UTF-8 bytes; a longer one is shown as
// "..." and its last kDetailTailBytes bytes, keeping the file name visible.
inline constexpr std::size_t kDetailMaxBytes = 85;
inline constexpr std::size_t kDetailTailBytes = 80;

// Statistics updates closer together than this are dropped, except for the
// final file.
inline constexpr std::chrono::milliseconds kStatsInterval{40};

class SyncStatusController {
 public:
  SyncStatusController() = default;
  explicit SyncStatusController(std::shared_ptr<StatusView> view)
      : view_(std::move(view)) {}
  SyncStatusController(const SyncStatusController&) = delete;
  SyncStatusController& operator=(const SyncStatusController&) = delete;

  // Attaches the view. Call once, before the task thread starts; both
  // threads read it afterwards without a lock.
  void SetView(std::shared_ptr<StatusView> view) { view_ = std::move(view); }

  // Task thread. Replaces the cancel hook (an empty hook removes it; the old
  // one is dropped uncalled). When a cancel has already happened, the new
  // hook runs at once, while the hook lock is held: a hook must not call
  // SetCancelHook or Cancel, must be harmless to run twice, and must never
  // wait for the task thread (it only signals and closes).
  void SetCancelHook(std::function<void()> hook);

  // Window thread. The first call sets the cancelled flag, runs the current
  // hook (outside the lock), shows "Cancelling sync..." and disables the
  // Cancel button; every later call does nothing.
  void Cancel();

  // Any thread; lock-free.
  bool IsCancelled() const;

  void SetPhase(std::string_view text);
  // Texts longer than kDetailMaxBytes are shortened to keep their end.
  void SetDetail(std::string_view text);
  // Moves the bar to done/total on a 0..1000 scale (0 when total < 1).
  void SetProgress(std::int64_t done, std::int64_t total);
  // Writes "File i of n (p%) • done / total", at most once per
  // kStatsInterval unless fileIndex >= fileCount. Does not move the bar.
  void SetFileStats(std::int64_t fileIndex, std::int64_t fileCount,
                    std::int64_t bytesDone, std::int64_t bytesTotal);

  // Task thread, after the task has returned. The first call stores the
  // result and posts the worker-done notice to the window; later calls are
  // ignored.
  void Finish(const Status& result);

  bool IsFinished() const;
  // The result stored by Finish (Ok until then).
  Status TaskResult() const;

 private:
  bool has(bool (StatusView::*query)() const) const {
    return view_ && (view_.get()->*query)();
  }

  std::shared_ptr<StatusView> view_;  // set before the task starts; no lock

  std::atomic<std::int32_t> cancelled_{0};  // 0 -> 1 once, by CAS in Cancel

  std::mutex cancelMu_;
  std::function<void()> cancelHook_;  // guarded by cancelMu_

  mutable std::mutex finishMu_;
  std::optional<Error> taskErr_;  // guarded by finishMu_; written once
  bool finished_ = false;         // guarded by finishMu_

  std::mutex lastUpdateMu_;
  std::optional<std::chrono::steady_clock::time_point> lastUpdate_;  // guarded by lastUpdateMu_
};

}  // namespace nimbrel::status
