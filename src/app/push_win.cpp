// The push command in the Windows client. The push task runs on a worker
// thread with its status controller; the outcome is reported in message
// boxes, and the program exits with status 0 whatever it was.
#include <windows.h>

#include <string>
#include <system_error>
#include <thread>

#include "app/perform_sync.h"
#include "app/push.h"
#include "base/win/dll.h"
#include "gui/message_box.h"

namespace nimbrel::app {
namespace {

using PostMessageWFn = BOOL(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

// user32's PostMessageW, bound by name on first use.
PostMessageWFn postMessageW() {
  // Loaded once from the system folder and kept for the process's life.
  static win::UniqueModule user32 = win::LoadSystemDll(L"user32.dll");
  static PostMessageWFn fn = win::GetProc<PostMessageWFn>(user32.get(), "PostMessageW");
  return fn;
}

class WindowsPushUi final : public PushUi {
 public:
  PasswordAnswer PromptPassword(std::string_view, std::string_view, std::string_view,
                                bool) override {
    ShowError("Password Required",
              "No password was given for this pairing, and this build cannot ask for one yet.\n\n"
              "Start the push with -pwd, or save the password with the pairing.");
    return {};
  }

  // The task runs on its own thread while this one waits; the controller
  // has no window to update.
  Status RunWithProgress(std::uintptr_t, std::string_view, const Task& task) override {
    status::SyncStatusController controller;
    std::thread worker;
    try {
      worker = std::thread([&] {
        Status result = task(controller);
        controller.Finish(result);
      });
    } catch (const std::system_error& e) {
      return Error::New(std::string("failed to start the push: ") + e.what());
    }
    worker.join();
    return controller.TaskResult();
  }

  void ShowInfo(std::string_view title, std::string_view text) override {
    gui::ShowInfoMessage(title, text);
  }
  void ShowError(std::string_view title, std::string_view text) override {
    gui::ShowErrorMessage(title, text);
  }
  void PostManagerRefresh(std::uintptr_t manager) override {
    if (PostMessageWFn post = postMessageW()) {
      post(reinterpret_cast<HWND>(manager), status::kWmWorkerDone, 0, 0);
    }
  }
};

}  // namespace

int RunPushForKey(const std::shared_ptr<config::ClientPairing>& pairing,
                  const std::shared_ptr<config::ClientConfig>& config,
                  const std::string& configPath, const std::string& password) {
  WindowsPushUi ui;
  (void)performSync(pairing, config, configPath, password, ui);
  return 0;
}

}  // namespace nimbrel::app
