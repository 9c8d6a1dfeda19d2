// The push command on a Linux terminal: progress as a live line on standard
// error, the password read from the terminal with echo off, Ctrl-C as the
// Cancel button, and the result "box" as a title line and text.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/perform_sync.h"
#include "app/push.h"
#include "base/posix/fd.h"
#include "base/text.h"
#include "gui/message_box.h"
#include "status/terminal_view.h"

namespace nimbrel::app {
namespace {

// An owned file descriptor.
using Fd = posix::UniqueFd;

bool makePipe(Fd* readEnd, Fd* writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  *readEnd = Fd(p[0]);
  *writeEnd = Fd(p[1]);
  return true;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Texts from the Host or the file system reach the terminal as they are;
// control characters are shown as "?" so that none can steer the terminal.
// Line breaks and tabs stay.
std::string forTerminal(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out[i] = '?';
    } else if (c == 0xc2 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {  // C1 controls
        out.replace(i, 2, "?");
      }
    }
  }
  return out;
}

// The write end of the current signal pipe; the handler only writes one byte
// (the signal number) to it.
std::atomic<int> g_signalFd{-1};

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const int fd = g_signalFd.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Turns the given signals into bytes on a pipe for as long as it lives, then
// puts the previous dispositions back. One at a time.
class SignalPipe {
 public:
  explicit SignalPipe(std::initializer_list<int> signals) {
    if (!makePipe(&read_, &write_)) return;
    g_signalFd.store(write_.get());
    for (int sig : signals) {
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      struct sigaction old {};
      if (::sigaction(sig, &sa, &old) == 0) saved_.emplace_back(sig, old);
    }
  }
  ~SignalPipe() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      ::sigaction(it->first, &it->second, nullptr);
    }
    g_signalFd.store(-1);
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // -1 when the pipe could not be made (the signals then keep their effect).
  int fd() const { return read_.get(); }

 private:
  Fd read_, write_;
  std::vector<std::pair<int, struct sigaction>> saved_;
};

// Echo off on a terminal until destroyed.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    t.c_lflag |= ICANON;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &t) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

enum class LineRead { Line, End, Interrupted };

constexpr std::size_t kMaxLine = 4096;

// One line from `fd` without its line break, waking up for a signal byte on
// `signalFd`.
LineRead readLine(int fd, int signalFd, std::string* line) {
  line->clear();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const int n = ::poll(p, signalFd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LineRead::End;
    }
    if (signalFd >= 0 && (p[1].revents & POLLIN)) return LineRead::Interrupted;
    if (p[0].revents == 0) continue;
    char c;
    const ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return line->empty() ? LineRead::End : LineRead::Line;
    if (c == '\n') return LineRead::Line;
    if (line->size() < kMaxLine) line->push_back(c);
  }
}

class TerminalPushUi final : public PushUi {
 public:
  // Whether the user ended the run with Ctrl-C (or another stop signal) at
  // the password prompt.
  bool Interrupted() const { return interrupted_; }

  PasswordAnswer PromptPassword(std::string_view title, std::string_view prompt,
                                std::string_view initial, bool saveTicked) override {
    if (::isatty(STDIN_FILENO) != 1) {
      ShowError("Password Required",
                "No password was given, and there is no terminal to ask for one.\n\n"
                "Pass the password with -pwd, or run nimbrel-client once from a terminal and "
                "let it save the password.");
      return {};
    }
    // Questions go to the terminal even when standard error is redirected.
    Fd tty;
    int out = STDERR_FILENO;
    if (::isatty(STDERR_FILENO) != 1) {
      tty = Fd(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
      if (tty.get() >= 0) out = tty.get();
    }
    SignalPipe signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT});

    PasswordAnswer answer;
    std::string line;
    LineRead got;
    writeAll(out, forTerminal(title) + "\n" + forTerminal(prompt) + " ");
    {
      EchoOff echoOff(STDIN_FILENO);
      got = readLine(STDIN_FILENO, signals.fd(), &line);
    }
    writeAll(out, "\n");
    if (got == LineRead::Interrupted) {
      interrupted_ = true;
      return {};
    }
    if (got == LineRead::End) return {};
    answer.text = line;
    if (answer.text.empty()) answer.text = std::string(initial);

    const std::string question = std::string("Save password for this pairing (encrypted on this PC)? ") +
                                 (saveTicked ? "[Y/n] " : "[y/N] ");
    answer.save = saveTicked;
    for (;;) {
      writeAll(out, question);
      got = readLine(STDIN_FILENO, signals.fd(), &line);
      if (got == LineRead::Interrupted) {
        writeAll(out, "\n");
        interrupted_ = true;
        return {};
      }
      if (got == LineRead::End) {
        writeAll(out, "\n");
        break;  // the default
      }
      const std::string reply = text::ToUpper(text::TrimSpace(line));
      if (reply.empty()) break;
      if (reply == "Y" || reply == "YES") {
        answer.save = true;
        break;
      }
      if (reply == "N" || reply == "NO") {
        answer.save = false;
        break;
      }
    }
    answer.ok = true;
    return answer;
  }

  Status RunWithProgress(std::uintptr_t, std::string_view pairingName, const Task& task) override {
    view_ = std::make_shared<status::TerminalView>(STDERR_FILENO);
    writeAll(STDERR_FILENO, "Syncing: " + forTerminal(pairingName) + "\n");
    status::SyncStatusController controller(view_);

    // Ctrl-C presses Cancel; a second one, while the push winds down, ends
    // the program at once.
    SignalPipe signals({SIGINT});
    Fd stopRead, stopWrite;
    if (!makePipe(&stopRead, &stopWrite)) {
      view_->Done("");
      return Error::New("failed to start the push: " + std::string(std::strerror(errno)));
    }
    std::thread watcher;
    std::thread worker;
    try {
      watcher = std::thread([&] {
        int presses = 0;
        for (;;) {
          pollfd p[2] = {{stopRead.get(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
          const int n = ::poll(p, signals.fd() >= 0 ? 2 : 1, -1);
          if (n < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (p[0].revents != 0) return;
          unsigned char b;
          while (::read(signals.fd(), &b, 1) == 1) {
            if (++presses == 1) {
              controller.Cancel();
            } else {
              writeAll(STDERR_FILENO, "\nInterrupted.\n");
              ::_exit(130);
            }
          }
        }
      });
      worker = std::thread([&] {
        Status result = task(controller);
        controller.Finish(result);
      });
    } catch (const std::system_error& e) {
      if (watcher.joinable()) {
        writeAll(stopWrite.get(), "x");
        watcher.join();
      }
      view_->Done("");
      return Error::New(std::string("failed to start the push: ") + e.what());
    }
    worker.join();
    writeAll(stopWrite.get(), "x");
    watcher.join();
    view_->Done("");
    return controller.TaskResult();
  }

  void ShowInfo(std::string_view title, std::string_view text) override {
    gui::ShowInfoMessage(forTerminal(title), forTerminal(text));
  }
  void ShowError(std::string_view title, std::string_view text) override {
    gui::ShowErrorMessage(forTerminal(title), forTerminal(text));
  }
  // The command-line build has no manager window.
  void PostManagerRefresh(std::uintptr_t) override {}

 private:
  std::shared_ptr<status::TerminalView> view_;
  bool interrupted_ = false;
};

}  // namespace

int RunPushForKey(const std::shared_ptr<config::ClientPairing>& pairing,
                  const std::shared_ptr<config::ClientConfig>& config,
                  const std::string& configPath, const std::string& password) {
  TerminalPushUi ui;
  switch (performSync(pairing, config, configPath, password, ui)) {
    case PushOutcome::Success:
      return 0;
    case PushOutcome::Cancelled:
      return 130;
    case PushOutcome::Aborted:
      return ui.Interrupted() ? 130 : 1;
    case PushOutcome::Failed:
      break;
  }
  return 1;
}

}  // namespace nimbrel::app
