// The screen a SyncStatusController writes to: the progress window's controls
// on Windows, a terminal line on Linux, or a recording double in tests.
//
// Each Has...() says whether the matching control exists; the controller asks
// before every update and skips the update when it does not, exactly as it
// does for a zero window handle. A view's answers never change after it has
// been attached to a controller.
//
// Texts are UTF-8. Updates may come from the task thread while the window
// thread runs its message loop; a view makes each update synchronously (it has
// been applied when the call returns), except PostWorkerDone, which only
// queues the notice. No controller lock is held during any of these calls.
#pragma once

#include <string_view>

namespace nimbrel::status {

class StatusView {
 public:
  virtual ~StatusView() = default;

  // The window that receives the worker-done notice.
  virtual bool HasWindow() const = 0;
  virtual bool HasPhaseLabel() const = 0;
  virtual bool HasDetailLabel() const = 0;
  virtual bool HasStatsLabel() const = 0;
  virtual bool HasProgressBar() const = 0;
  virtual bool HasCancelButton() const = 0;

  virtual void SetPhaseText(std::string_view text) = 0;
  virtual void SetDetailText(std::string_view text) = 0;
  virtual void SetStatsText(std::string_view text) = 0;
  // Position on the bar's 0..1000 scale (tenths of a percent).
  virtual void SetProgressPos(int pos) = 0;
  virtual void DisableCancel() = 0;
  // Tells the window that the push task has ended (queued, not waited for).
  virtual void PostWorkerDone() = 0;
};

}  // namespace nimbrel::status
