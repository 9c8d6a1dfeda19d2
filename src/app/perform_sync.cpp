/*
 * Carries out one pairing's push from the user's side: the source folder is made absolute and
 * checked, the password chosen, the push task run through PushUi::RunWithProgress, and the outcome
 * turned into a box and a PushOutcome. Helpers resolve paths by platform rules, classify the
 * folder and build the success text. The manager's window handle is kept in an atomic shared
 * between SetManagerHwnd and each push.
 */
#include "app/perform_sync.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "status/format_bytes.h"

#if defined(_WIN32)
#include "base/winpath.h"
#endif

namespace nimbrel::app {
namespace {

namespace fs = std::filesystem;

// Zero means no manager window; stored and loaded atomically so setting and reading need no lock.
std::atomic<std::uintptr_t> g_managerHwnd{0};

enum class FolderState { Directory, Missing, NotDirectory, Unreadable };

// What the folder at the absolute `path` is; `why` explains Unreadable.
FolderState folderState(const std::string& path, std::string* why) {
  std::error_code ec;
#if defined(_WIN32)
  auto st = fs::status(fs::path(reinterpret_cast<const char8_t*>(path.c_str())), ec);
#else
  auto st = fs::status(fs::path(path), ec);
#endif
  if (ec) {
    // A path that does not exist is reported as Missing even when status sets an error; any other
    // error becomes Unreadable with its message.
    if (st.type() == fs::file_type::not_found) return FolderState::Missing;
    *why = ec.message();
    return FolderState::Unreadable;
  }
  if (st.type() == fs::file_type::not_found) return FolderState::Missing;
  if (st.type() != fs::file_type::directory) return FolderState::NotDirectory;
  return FolderState::Directory;
}

}  // namespace

std::uintptr_t ManagerHwnd() { return g_managerHwnd.load(); }
void SetManagerHwnd(std::uintptr_t hwnd) { g_managerHwnd.store(hwnd); }

Result<std::string> AbsolutePath(std::string_view path) {
  // An empty setting would otherwise name the working directory, and a push
  // would then mirror whatever folder the program was started in.
  if (text::TrimSpace(path).empty()) return Error::New("no source folder is set");
  if (path.find('\0') != std::string_view::npos) {
    return Error::New("the path contains a NUL character");
  }
  std::error_code ec;
#if defined(_WIN32)
  // The bytes are taken as UTF-8 so that non-ASCII folder names convert correctly to the path's
  // wide form.
  const std::u8string u8(path.begin(), path.end());
  fs::path abs = fs::absolute(fs::path(u8), ec);
  if (ec) return Error::New(ec.message());
  const std::u8string out = abs.u8string();
  return winpath::Clean(std::string(out.begin(), out.end()));
#else
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return Error::New(ec.message());
  // lexically_normal keeps a trailing slash, which is then stripped except for the root: working
  // directory "/home/u" and "docs/./a/" give "/home/u/docs/a".
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
#endif
}

std::string SuccessText(std::string_view name, const push::PushOutputs& out) {
  const auto& s = out.summary;
  // "Files Uploaded" is the Host's count of newly created files; replaced
  // files are not in it (their bytes are).
  const std::int64_t uploaded = s.FilesCreated;
  // Whole seconds and the remainder are converted separately so a large nanosecond count keeps its
  // fraction: 1,500,000,000 ns gives 1 + 0.5, shown as "1.50s".
  const double seconds = static_cast<double>(out.durationNs / 1000000000) +
                         static_cast<double>(out.durationNs % 1000000000) / 1e9;
  return text::Format(
      "Synchronization Successful!\n\nPairing: %s\nHost Target: %s\nConnection: %s\n\n"
      "Files Up-to-Date : %lld\nFiles Uploaded   : %lld (%s)\nObsolete Deleted : %lld\n"
      "Duration         : %.2fs\n\nThe host target folder now 100%% mirrors your local folder.",
      std::string(name).c_str(), out.hostTarget.c_str(), out.connectionLabel.c_str(),
      static_cast<long long>(s.FilesUpToDate), static_cast<long long>(uploaded),
      status::FormatBytes(s.BytesTransfer).c_str(), static_cast<long long>(s.FilesDeleted),
      seconds);
}

PushOutcome performSync(const std::shared_ptr<config::ClientPairing>& pairing,
                        const std::shared_ptr<config::ClientConfig>& config,
                        const std::string& configPath, const std::string& cliPassword,
                        PushUi& ui, const push::PushDeps& deps) {
  // The local folder, in its absolute form from now on.
  auto abs = AbsolutePath(pairing->SourceFolder);
  if (!abs) {
    ui.ShowError("Folder Error", "Invalid source folder path: " + abs.error().Message());
    return PushOutcome::Failed;
  }
  // The pairing keeps the absolute path even if a later check or the push fails.
  pairing->SourceFolder = *abs;
  std::string why;
  switch (folderState(*abs, &why)) {
    case FolderState::Directory:
      break;
    case FolderState::Missing:
    // A path that exists but is not a folder gets the same "not found" box as a missing one.
    case FolderState::NotDirectory:
      ui.ShowError("Folder Not Found",
                   "Source folder does not exist on your computer:\n\n" + *abs +
                       "\n\nPlease verify or edit the folder path.");
      return PushOutcome::Failed;
    case FolderState::Unreadable:
      ui.ShowError("Folder Error", "Source folder cannot be accessed:\n\n" + *abs + "\n\n" + why);
      return PushOutcome::Failed;
  }

  // The password: command line, then saved, then asked for.
  std::string password;
  if (!cliPassword.empty()) {
    password = cliPassword;
  } else if (!pairing->SavedPassword.empty()) {
    password = pairing->SavedPassword;
  } else {
    const std::string prompt = "Enter the password for " + text::Quote(pairing->Name) + " (" +
                               pairing->SyncKey + "):";
    // No initial text, and saving is offered ticked.
    PasswordAnswer answer = ui.PromptPassword(kPasswordPromptTitle, prompt, "", true);
    // An answer with ok set but empty text still goes on, pushing with an empty password.
    if (!answer.ok) return PushOutcome::Aborted;
    password = answer.text;
    if (answer.save) {
      // Saved at once, before the push, and the push goes on whatever the save returns.
      pairing->SavedPassword = password;
      (void)config::SaveClientConfig(configPath, *config);
    }
  }

  // in and out live on this stack; RunWithProgress waits for the task, so the lambda's references
  // stay valid.
  push::PushInputs in{config, pairing, password, configPath};
  push::PushOutputs out;
  Status result = ui.RunWithProgress(
      ManagerHwnd(), pairing->Name,
      [&](status::SyncStatusController& c) { return push::runPushTask(c, in, &out, deps); });

  if (!result.ok()) {
    // Only the cancel error gives Cancelled; every other failure, including one from the progress
    // display itself, gives Failed.
    if (result.error().Is(status::ErrSyncCancelled)) {
      ui.ShowInfo(kCancelledTitle, kCancelledText);
      return PushOutcome::Cancelled;
    }
    ui.ShowError(kFailedTitle, result.error().Message());
    return PushOutcome::Failed;
  }

  // The stamp is saved and the manager told before the box appears, so the
  // list behind the box already shows it.
  pairing->LastSync = config::FormatLocalTime(std::chrono::system_clock::now(), true);
  (void)config::SaveClientConfig(configPath, *config);
  if (std::uintptr_t manager = ManagerHwnd(); manager != 0) ui.PostManagerRefresh(manager);
  ui.ShowInfo(kCompleteTitle, SuccessText(pairing->Name, out));
  return PushOutcome::Success;
}

}  // namespace nimbrel::app
