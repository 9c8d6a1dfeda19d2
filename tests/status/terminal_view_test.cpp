#include "status/terminal_view.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "status/sync_status.h"

namespace nimbrel::status {
namespace {

using namespace std::chrono_literals;

// A file descriptor closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads from `fd` into `out` until `done(out)` holds or the deadline passes.
bool readUntil(int fd, std::string& out, const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return done(out);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The frames of a live line: the texts between "\r" and the clear-to-end
// sequence.
std::vector<std::string> frames(const std::string& out) {
  std::vector<std::string> result;
  std::size_t pos = 0;
  while ((pos = out.find('\r', pos)) != std::string::npos) {
    std::size_t end = out.find("\x1b[K", pos);
    if (end == std::string::npos) break;
    result.push_back(out.substr(pos + 1, end - pos - 1));
    pos = end;
  }
  return result;
}

// Columns of a frame, counting UTF-8 code points (the tests use no wide
// characters); -1 when the frame is not valid UTF-8 (a cut sequence).
int columns(const std::string& s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
    }
    i += len;
    ++n;
  }
  return n;
}

struct Pty {
  Fd master, slave;
};

Pty openPty(unsigned short cols) {
  int m = -1, s = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = cols;
  EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, &ws), 0);
  // Raw, so the bytes read from the master are exactly those written.
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(s, TCSANOW, &t);
  return Pty{Fd(m), Fd(s)};
}

// Catches redraw noise on a pipe, a phase line per repeated phase, details or
// statistics leaking into the plain output, and the final text missing.
TEST(TerminalViewTest, PlainLinesWhenNotATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd readEnd(p[0]), writeEnd(p[1]);
  {
    auto view = std::make_shared<TerminalView>(writeEnd.get());
    EXPECT_FALSE(view->IsTerminal());
    SyncStatusController c(view);
    c.SetPhase("Connecting to Host...");
    c.SetDetail("Looking up Host status on Tarnwell server...");
    c.SetPhase("Connecting to Host...");
    c.SetPhase("Uploading Files to Host...");
    c.SetProgress(1, 2);
    c.SetFileStats(1, 2, 10, 20);
    c.Cancel();
    c.Finish(ErrSyncCancelled);
    view->Done("Sync Cancelled\n\nThe sync was cancelled.");
    view->SetPhaseText("ignored after Done");
  }
  writeEnd.reset();
  std::string out;
  readUntil(readEnd.get(), out, [](const std::string&) { return false; }, 2s);
  EXPECT_EQ(out,
            "[phase] Connecting to Host...\n"
            "[phase] Uploading Files to Host...\n"
            "[phase] Cancelling sync...\n"
            "Sync Cancelled\n\nThe sync was cancelled.\n");
}

// Catches a reader that went away (closed pipe) killing the process with
// SIGPIPE in the middle of a push.
TEST(TerminalViewTest, ClosedOutputDoesNotEndTheProcess) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd readEnd(p[0]), writeEnd(p[1]);
  readEnd.reset();
  {
    TerminalView view(writeEnd.get());
    view.SetPhaseText("Connecting to Host...");
    view.SetPhaseText("Uploading Files to Host...");
    view.Done("Sync Complete");
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Catches escape sequences from outside texts (file names, Host messages)
// reaching the terminal, and a NUL-holding text shown partly.
TEST(TerminalViewTest, ControlCharactersAreNeutralised) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd readEnd(p[0]), writeEnd(p[1]);
  {
    TerminalView view(writeEnd.get());
    view.SetPhaseText("Uploading: \x1b]0;owned\x07name\r\xc2\x9b" "2J\xff.txt");
    view.SetPhaseText(std::string("bad\0text", 8));  // shows as empty: no line
    view.Done("remote error: \x1b[2Jgone\nsecond line");
  }
  writeEnd.reset();
  std::string out;
  readUntil(readEnd.get(), out, [](const std::string&) { return false; }, 2s);
  EXPECT_EQ(out,
            "[phase] Uploading: ?]0;owned?name??2J?.txt\n"
            "remote error: ?[2Jgone\nsecond line\n");
}

// Catches a live line that is appended instead of redrawn in place, a bar
// that does not follow the position, and a final state left undrawn.
TEST(TerminalViewTest, LiveLineOnATerminal) {
  Pty pty = openPty(140);
  auto view = std::make_shared<TerminalView>(pty.slave.get());
  ASSERT_TRUE(view->IsTerminal());
  SyncStatusController c(view);
  std::string out;

  c.SetPhase("Uploading Files to Host...");
  c.SetDetail("Uploading: docs/report.txt");
  c.SetProgress(42, 100);
  c.SetFileStats(3, 10, 1536, 3072);
  // Updates inside the redraw interval are drawn when it ends, never lost.
  ASSERT_TRUE(readUntil(pty.master.get(), out, [](const std::string& s) {
    return contains(s, "[########............]  42.0%") && contains(s, "1.5 KB / 3.0 KB");
  })) << out;
  EXPECT_EQ(out.find('\n'), std::string::npos) << "the live line must not scroll";
  auto f = frames(out);
  ASSERT_FALSE(f.empty());
  const std::string& last = f.back();
  EXPECT_EQ(last.rfind("Uploading Files to Host... | Uploading: docs/report.txt | File 3 of 10 "
                       "(50%) \u2022 1.5 KB / 3.0 KB",
                       0),
            0u)
      << last;
  for (const std::string& frame : f) EXPECT_EQ(columns(frame), 139) << frame;

  c.SetProgress(1, 1);
  c.SetPhase("Sync Complete!");  // a phase change draws at once
  c.Finish(Ok);
  view->Done("Sync Complete");
  ASSERT_TRUE(readUntil(pty.master.get(), out, [](const std::string& s) {
    return contains(s, "Sync Complete\n");
  })) << out;
  f = frames(out);
  EXPECT_EQ(f.back().rfind("Sync Complete!", 0), 0u) << f.back();
  EXPECT_TRUE(contains(f.back(), "[####################] 100.0%")) << f.back();
  const std::string ending = "\x1b[K\nSync Complete\n";
  EXPECT_TRUE(out.size() >= ending.size() &&
              out.compare(out.size() - ending.size(), ending.size(), ending) == 0)
      << out;
}

// Catches a line wider than the terminal (which would scroll instead of
// redrawing), a cut inside a UTF-8 sequence, and the bar pushed off screen.
TEST(TerminalViewTest, LineFitsTheTerminalWidth) {
  struct Row {
    unsigned short cols;
    bool bar;  // wide enough to keep the bar beside the text
  };
  const Row rows[] = {{60, true}, {30, false}, {0 /* unknown: 80 */, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cols);
    Pty pty = openPty(r.cols);
    std::string out;
    {
      TerminalView view(pty.slave.get());
      std::string detail = "Uploading: ";
      for (int i = 0; i < 60; ++i) detail += "\xC3\xA9";  // é: two bytes, one column
      view.SetPhaseText("Uploading Files to Host...");
      view.SetDetailText(detail);
      view.SetProgressPos(500);
      view.PostWorkerDone();  // draws the latest state at once
      view.Done("");
    }
    ASSERT_TRUE(readUntil(pty.master.get(), out, [](const std::string& s) {
      return contains(s, "\n");
    })) << out;
    int width = r.cols == 0 ? 80 : r.cols;
    auto f = frames(out);
    ASSERT_FALSE(f.empty());
    for (const std::string& frame : f) {
      // -1 would mean a cut inside a UTF-8 sequence.
      EXPECT_EQ(columns(frame), width - 1) << frame;
    }
    EXPECT_EQ(contains(f.back(), "[##########..........]  50.0%"), r.bar) << f.back();
    EXPECT_TRUE(contains(f.back(), "50.0%")) << f.back();
  }
}

// Catches a long detail pushing the statistics off the line, or cut so that
// the file name at its end is lost.
TEST(TerminalViewTest, LongDetailGivesWayKeepingItsEnd) {
  Pty pty = openPty(120);
  std::string out;
  {
    TerminalView view(pty.slave.get());
    view.SetPhaseText("Uploading Files to Host...");
    view.SetDetailText("Uploading: " + std::string(100, 'd') + "/final-name.bin");
    view.SetStatsText("File 3 of 10 (50%) \u2022 1.5 KB / 3.0 KB");
    view.PostWorkerDone();
    view.Done("");
  }
  ASSERT_TRUE(readUntil(pty.master.get(), out, [](const std::string& s) {
    return contains(s, "\n");
  })) << out;
  const std::string last = frames(out).back();
  EXPECT_EQ(columns(last), 119) << last;
  EXPECT_EQ(last.rfind("Uploading Files to Host... | ...", 0), 0u) << last;
  EXPECT_TRUE(contains(last, "dd/final-name.bin | File 3 of 10 (50%) \u2022 1.5 KB / 3.0 KB"))
      << last;
}

}  // namespace
}  // namespace nimbrel::status
