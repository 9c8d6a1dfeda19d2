// The push command: one pairing pushed from the user's point of view. It
// checks the local folder, chooses the password (command line, saved, or a
// prompt), runs the push task under the progress display and reports the
// outcome in a message box; after a success it stamps and saves the
// pairing's last-sync time and asks the manager to refresh.
//
// Everything the user sees or answers goes through PushUi, so the same
// command serves the Windows windows, the Linux terminal and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "push/push_task.h"
#include "status/sync_status.h"

namespace nimbrel::app {

// Titles and fixed texts of the push command's boxes.
inline constexpr std::string_view kPasswordPromptTitle = "Enter Password to Push Files";
inline constexpr std::string_view kCancelledTitle = "Sync Cancelled";
inline constexpr std::string_view kCancelledText =
    "The file sync was cancelled by the user. No files were corrupted.";
inline constexpr std::string_view kFailedTitle = "Sync Failed";
inline constexpr std::string_view kCompleteTitle = "Sync Complete";

// How a push command ended.
enum class PushOutcome {
  Success,    // "Sync Complete" shown
  Failed,     // a folder box or "Sync Failed" shown
  Cancelled,  // "Sync Cancelled" shown
  Aborted,    // the password prompt was dismissed; nothing shown
};

// What the password prompt returns. `text` is exactly as typed (may be
// empty); `ok` is false when the prompt was dismissed, and then `save` is
// false too.
struct PasswordAnswer {
  std::string text;
  bool save = false;
  bool ok = false;
};

// The push command's screen.
class PushUi {
 public:
  using Task = std::function<Status(status::SyncStatusController&)>;

  virtual ~PushUi() = default;

  // Asks for the password, with the save choice initially `saveTicked`.
  virtual PasswordAnswer PromptPassword(std::string_view title, std::string_view prompt,
                                        std::string_view initial, bool saveTicked) = 0;
  // Runs `task` on a worker thread with a controller attached to the
  // progress display (owned by `owner`, an HWND as an integer, 0 for none),
  // waits until the task has finished and the display is gone, and returns
  // the task's result (or the display's own failure, without running the
  // task).
  virtual Status RunWithProgress(std::uintptr_t owner, std::string_view pairingName,
                                 const Task& task) = 0;
  virtual void ShowInfo(std::string_view title, std::string_view text) = 0;
  virtual void ShowError(std::string_view title, std::string_view text) = 0;
  // Asks the manager window `manager` (never 0) to refresh its list.
  virtual void PostManagerRefresh(std::uintptr_t manager) = 0;
};

// The Client Manager's window (an HWND as an integer) while it exists, 0
// otherwise. Set by the manager; read by the push command.
std::uintptr_t ManagerHwnd();
void SetManagerHwnd(std::uintptr_t hwnd);

// Pushes `pairing`. `cliPassword` is the -pwd value (empty: the saved
// password, else the prompt). Changes the pairing in place (SourceFolder made
// absolute, SavedPassword, LastSync) and saves `config` at `configPath`.
PushOutcome performSync(const std::shared_ptr<config::ClientPairing>& pairing,
                        const std::shared_ptr<config::ClientConfig>& config,
                        const std::string& configPath, const std::string& cliPassword,
                        PushUi& ui, const push::PushDeps& deps = push::DefaultPushDeps());

// The "Sync Complete" text for a finished push of the pairing `name`.
std::string SuccessText(std::string_view name, const push::PushOutputs& out);

// `path` made absolute against the working directory and cleaned, by the
// platform's rules.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace nimbrel::app
