#include "status/terminal_view.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel::status {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kRedrawInterval{40};
constexpr int kBarCells = 20;
constexpr int kFallbackWidth = 80;
// Narrower than this, the line drops the bar and keeps only the percentage.
constexpr int kMinTextColumns = 10;

// Writes all of `s`; false once the output is gone. A reader that has gone
// away (a closed pipe) must not end the process with SIGPIPE in the middle of
// a push, so the signal is held back on this thread for the write and a
// SIGPIPE raised by it is taken off the queue.
bool writeAll(int fd, std::string_view s) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !alreadyPending) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) == -1 && errno == EINTR) {
        }
      }
      ok = false;  // a broken output only loses the progress display
      break;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The text as it may reach the terminal: control characters (ESC among them)
// and bytes that are not UTF-8 become "?", so no text can move the cursor or
// change the terminal's state. Line breaks and tabs stay when `multiline`.
// A text holding a NUL shows as empty, as it does on the window's labels.
std::string sanitize(std::string_view s, bool multiline) {
  if (s.find('\0') != std::string_view::npos) return {};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (isControl(cp) && !(multiline && (cp == '\n' || cp == '\t'))) {
      out += '?';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Columns a code point takes: two for East Asian wide and emoji ranges, one
// otherwise.
int columnsOf(char32_t cp) {
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
      (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

int columnsOf(std::string_view s) {
  int total = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) len = 1, cp = '?';
    total += columnsOf(cp);
    i += len;
  }
  return total;
}

// Cuts a sanitized text to at most `cols` columns, ending in "..." when cut,
// and pads it with blanks to exactly `cols` when `pad`.
std::string fitColumns(std::string_view s, int cols, bool pad) {
  if (cols <= 0) return {};
  std::string out;
  int used = columnsOf(s);
  if (used <= cols) {
    out = std::string(s);
  } else {
    int room = cols >= 3 ? cols - 3 : cols;
    used = 0;
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp = 0;
      std::size_t len = decodeUtf8(s, i, cp);
      if (len == 0) len = 1, cp = '?';
      int w = columnsOf(cp);
      if (used + w > room) break;
      out.append(s.substr(i, len));
      used += w;
      i += len;
    }
    if (cols >= 3) {
      out += "...";
      used += 3;
    }
  }
  if (pad && used < cols) out.append(static_cast<std::size_t>(cols - used), ' ');
  return out;
}

// Cuts a sanitized text to at most `cols` (at least 4) columns by keeping its
// end behind "...": the end of a detail is usually the file name.
std::string fitTail(std::string_view s, int cols) {
  if (columnsOf(s) <= cols) return std::string(s);
  std::vector<std::pair<std::size_t, int>> starts;  // code point offset, columns
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) len = 1, cp = '?';
    starts.emplace_back(i, columnsOf(cp));
    i += len;
  }
  int used = 0;
  std::size_t from = s.size();
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (used + it->second > cols - 3) break;
    used += it->second;
    from = it->first;
  }
  return "..." + std::string(s.substr(from));
}

// The texts of the live line in `cols` columns: "phase | detail | stats".
// When they do not fit, the detail gives way first, keeping its end.
std::string fitTexts(const std::string& phase, const std::string& detail,
                     const std::string& stats, int cols) {
  constexpr std::string_view kSep = " | ";
  constexpr int kMinDetail = 12;
  std::string fixedHead = phase;
  std::string fixedTail = stats.empty() ? std::string() : std::string(kSep) + stats;
  std::string joined = fixedHead;
  if (!detail.empty()) {
    if (!joined.empty()) joined += kSep;
    joined += detail;
  }
  if (!stats.empty()) {
    if (!joined.empty()) joined += kSep;
    joined += stats;
  }
  if (columnsOf(joined) <= cols || detail.empty()) return fitColumns(joined, cols, true);
  int sep = phase.empty() ? 0 : static_cast<int>(kSep.size());
  int room = cols - columnsOf(fixedHead) - sep - columnsOf(fixedTail);
  if (room < kMinDetail) return fitColumns(joined, cols, true);
  std::string head = fixedHead;
  if (!head.empty()) head += kSep;
  return fitColumns(head + fitTail(detail, room) + fixedTail, cols, true);
}

}  // namespace

struct TerminalView::Impl {
  const int fd;
  const bool tty;

  std::mutex mu;
  std::condition_variable wake;
  // All below guarded by mu.
  std::string phase, detail, stats;  // sanitized
  int pos = 0;
  bool dirty = false;      // a change not yet drawn (live line)
  bool drawn = false;      // the live line is on screen
  bool done = false;       // Done has run; updates are ignored
  bool stop = false;       // the redraw thread must end
  bool broken = false;     // the output has gone away; nothing more is written
  Clock::time_point lastDraw{};
  bool havePlainPhase = false;
  std::string plainPhase;  // last phase written as a plain line

  std::thread redrawer;  // live line only: draws updates held back by the interval

  explicit Impl(int f) : fd(f), tty(::isatty(f) == 1) {
    if (tty) redrawer = std::thread([this] { redrawLoop(); });
  }

  int width() const {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return kFallbackWidth;
  }

  std::string composeLocked() const {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%5.1f%%", pos / 10.0);
    // Stay off the last column, where some terminals wrap at once.
    int avail = width() - 1;
    std::string bar = "[";
    int filled = pos * kBarCells / 1000;
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarCells - filled), '.');
    bar += "] ";
    bar += percent;
    int barCols = static_cast<int>(bar.size());
    if (avail >= barCols + 1 + kMinTextColumns) {
      return fitTexts(phase, detail, stats, avail - barCols - 1) + " " + bar;
    }
    return fitTexts(std::string(percent) + " " + phase, detail, stats, avail);
  }

  void writeLocked(std::string_view s) {
    if (!broken && !writeAll(fd, s)) broken = true;
  }

  void drawLocked() {
    writeLocked("\r" + composeLocked() + "\x1b[K");
    drawn = true;
    dirty = false;
    lastDraw = Clock::now();
  }

  // Applies a change to the live line: drawn now when `urgent` or when the
  // interval has passed, otherwise left to the redraw thread.
  void changedLocked(bool urgent) {
    if (urgent || !drawn || Clock::now() - lastDraw >= kRedrawInterval) {
      drawLocked();
      return;
    }
    dirty = true;
    wake.notify_one();
  }

  void redrawLoop() {
    std::unique_lock lock(mu);
    while (!stop) {
      if (!dirty) {
        wake.wait(lock, [this] { return dirty || stop; });
        continue;
      }
      auto due = lastDraw + kRedrawInterval;
      if (Clock::now() < due) {
        wake.wait_until(lock, due, [this] { return stop; });
        continue;
      }
      drawLocked();
    }
  }
};

TerminalView::TerminalView(int fd) : impl_(std::make_unique<Impl>(fd)) {}

TerminalView::~TerminalView() { Done({}); }

bool TerminalView::IsTerminal() const { return impl_->tty; }

void TerminalView::SetPhaseText(std::string_view text) {
  std::string clean = sanitize(text, false);
  std::lock_guard lock(impl_->mu);
  if (impl_->done) return;
  if (!impl_->tty) {
    if (clean.empty() || (impl_->havePlainPhase && clean == impl_->plainPhase)) return;
    impl_->havePlainPhase = true;
    impl_->plainPhase = clean;
    impl_->writeLocked("[phase] " + clean + "\n");
    return;
  }
  bool changed = clean != impl_->phase;
  impl_->phase = std::move(clean);
  impl_->changedLocked(changed);
}

void TerminalView::SetDetailText(std::string_view text) {
  std::string clean = sanitize(text, false);
  std::lock_guard lock(impl_->mu);
  if (impl_->done || !impl_->tty) return;
  impl_->detail = std::move(clean);
  impl_->changedLocked(false);
}

void TerminalView::SetStatsText(std::string_view text) {
  std::string clean = sanitize(text, false);
  std::lock_guard lock(impl_->mu);
  if (impl_->done || !impl_->tty) return;
  impl_->stats = std::move(clean);
  impl_->changedLocked(false);
}

void TerminalView::SetProgressPos(int pos) {
  if (pos < 0) pos = 0;
  if (pos > 1000) pos = 1000;
  std::lock_guard lock(impl_->mu);
  if (impl_->done || !impl_->tty) return;
  impl_->pos = pos;
  impl_->changedLocked(false);
}

void TerminalView::PostWorkerDone() {
  std::lock_guard lock(impl_->mu);
  if (impl_->done || !impl_->tty || !impl_->dirty) return;
  impl_->drawLocked();
}

void TerminalView::Done(std::string_view text) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->done) return;
    impl_->done = true;
    impl_->stop = true;
    std::string out;
    if (impl_->tty && impl_->drawn) {
      // Leave the latest state on screen and move below it.
      if (impl_->dirty) out = "\r" + impl_->composeLocked() + "\x1b[K";
      out += "\n";
    }
    if (!text.empty()) out += sanitize(text, true) + "\n";
    impl_->writeLocked(out);
  }
  impl_->wake.notify_all();
  if (impl_->redrawer.joinable()) impl_->redrawer.join();
}

}  // namespace nimbrel::status
