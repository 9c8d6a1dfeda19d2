/*
 * Implements the controller declared in sync_status.h. A cancel flag that goes from 0 to 1 once
 * and a hook swapped under cancelMu_ let the window thread interrupt the task. Phase, detail,
 * progress and statistics updates are passed to the view only when it reports the matching
 * control. Statistics lines are throttled under their own lock. The task's result is recorded once
 * under finishMu_ and read back later by any thread.
 */
#include "status/sync_status.h"

#include <cinttypes>
#include <cstdio>

#include "status/format_bytes.h"

namespace nimbrel::status {

const Error ErrSyncCancelled = Error::New("sync cancelled by user");

namespace {

// Example: a 100-byte text becomes "..." plus its last 80 bytes (83 bytes in all); a text of 85
// bytes or fewer passes through unchanged.
std::string shortenDetail(std::string_view text) {
  if (text.size() <= kDetailMaxBytes) return std::string(text);
  std::string out = "...";
  out.append(text.substr(text.size() - kDetailTailBytes));
  return out;
}

// The percentage comes from the byte counts, not from the file counts.
std::string formatFileStats(std::int64_t fileIndex, std::int64_t fileCount,
                            std::int64_t bytesDone, std::int64_t bytesTotal) {
  double percent = 0;
  // A total of zero or less leaves the percentage at 0 instead of dividing by zero. Example: file
  // 3 of 10 with 512 of 1024 bytes gives "File 3 of 10 (50%) • 512 B / 1.0 KB".
  if (bytesTotal > 0) {
    percent = static_cast<double>(bytesDone) / static_cast<double>(bytesTotal) * 100;
  }
  char head[96];
  std::snprintf(head, sizeof head, "File %" PRId64 " of %" PRId64 " (%.0f%%)",
                fileIndex, fileCount, percent);
  std::string line = head;
  line += " \u2022 ";
  line += FormatBytesStatus(bytesDone);
  line += " / ";
  line += FormatBytesStatus(bytesTotal);
  return line;
}

}  // namespace

void SyncStatusController::SetCancelHook(std::function<void()> hook) {
  std::lock_guard lock(cancelMu_);
  cancelHook_ = std::move(hook);
  // The hook is stored before the flag is read, and Cancel sets the flag
  // before it reads the hook: whichever side comes second calls it.
  if (cancelled_.load() == 1 && cancelHook_) cancelHook_();
}

void SyncStatusController::Cancel() {
  std::int32_t expected = 0;
  // Only the caller that moves the flag from 0 to 1 goes on, so the hook and the screen changes
  // happen once.
  if (!cancelled_.compare_exchange_strong(expected, 1)) return;

  std::function<void()> hook;
  {
    std::lock_guard lock(cancelMu_);
    // Copying the hook under the lock keeps it valid to call, even if SetCancelHook replaces the
    // stored one meanwhile.
    hook = cancelHook_;
  }
  if (hook) hook();

  if (has(&StatusView::HasPhaseLabel)) view_->SetPhaseText("Cancelling sync...");
  if (has(&StatusView::HasDetailLabel)) {
    view_->SetDetailText("Stopping network transfers and rolling back...");
  }
  if (has(&StatusView::HasCancelButton)) view_->DisableCancel();
}

bool SyncStatusController::IsCancelled() const { return cancelled_.load() == 1; }

void SyncStatusController::SetPhase(std::string_view text) {
  if (has(&StatusView::HasPhaseLabel)) view_->SetPhaseText(text);
}

void SyncStatusController::SetDetail(std::string_view text) {
  if (has(&StatusView::HasDetailLabel)) view_->SetDetailText(shortenDetail(text));
}

void SyncStatusController::SetProgress(std::int64_t done, std::int64_t total) {
  if (!has(&StatusView::HasProgressBar)) return;
  int pos = 0;
  if (total >= 1) {
    // Example: done 1 of total 3 gives 333.33, truncated to position 333.
    double scaled = static_cast<double>(done) / static_cast<double>(total) * 1000.0;
    if (scaled > 1000.0) scaled = 1000.0;
    // A negative count would otherwise ask for a position below the bar's
    // range; the bar starts at 0.
    if (scaled < 0.0) scaled = 0.0;
    pos = static_cast<int>(scaled);
  }
  view_->SetProgressPos(pos);
}

void SyncStatusController::SetFileStats(std::int64_t fileIndex, std::int64_t fileCount,
                                        std::int64_t bytesDone, std::int64_t bytesTotal) {
  {
    std::lock_guard lock(lastUpdateMu_);
    auto now = std::chrono::steady_clock::now();
    // The first call always passes, because lastUpdate_ is still empty. The last file always
    // passes too. A dropped update leaves lastUpdate_ as it was.
    if (fileIndex < fileCount && lastUpdate_ && now - *lastUpdate_ < kStatsInterval) {
      return;
    }
    lastUpdate_ = now;
  }
  std::string line = formatFileStats(fileIndex, fileCount, bytesDone, bytesTotal);
  if (has(&StatusView::HasStatsLabel)) view_->SetStatsText(line);
}

void SyncStatusController::Finish(const Status& result) {
  {
    std::lock_guard lock(finishMu_);
    if (finished_) return;
    finished_ = true;
    // Only a failure is stored; for Ok, taskErr_ stays empty and TaskResult returns Ok.
    if (!result.ok()) taskErr_ = result.error();
  }
  // The notice is posted after finishMu_ is released, keeping the view contract that no controller
  // lock is held during view calls.
  if (has(&StatusView::HasWindow)) view_->PostWorkerDone();
}

bool SyncStatusController::IsFinished() const {
  std::lock_guard lock(finishMu_);
  return finished_;
}

Status SyncStatusController::TaskResult() const {
  std::lock_guard lock(finishMu_);
  if (taskErr_) return *taskErr_;
  return Ok;
}

}  // namespace nimbrel::status
