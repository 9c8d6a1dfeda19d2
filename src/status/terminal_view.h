// The progress of a push on a terminal (Linux command-line build).
//
// When the output is a terminal, one live line is redrawn in place: phase,
// detail, statistics and a bar such as "[#########...........]  42.0%",
// truncated to the terminal's width. Redraws come at most every 40 ms, except
// on a phase change and on the worker-done notice, which draw at once; an
// update that falls inside the interval is drawn when it ends, so the line
// never stays behind.
//
// When the output is not a terminal (a pipe, a file), only phase changes are
// written, one plain line each ("[phase] Uploading Files to Host..."), with no
// redraw noise.
//
// Done(text) ends the live line and writes the final text (the result box)
// below it; the view ignores updates afterwards. Control characters in the
// texts (file names among them) are shown as "?", so a name cannot steer the
// terminal. All methods are thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "status/status_view.h"

namespace nimbrel::status {

class TerminalView final : public StatusView {
 public:
  // Writes to `fd` (standard error by default), which it does not own.
  explicit TerminalView(int fd = 2);
  ~TerminalView() override;
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  // Whether the output is a terminal (live line) or not (plain lines).
  bool IsTerminal() const;

  // Ends the live line and writes `text` and a line break (nothing more when
  // `text` is empty). Later calls and updates do nothing.
  void Done(std::string_view text);

  bool HasWindow() const override { return true; }
  bool HasPhaseLabel() const override { return true; }
  bool HasDetailLabel() const override { return true; }
  bool HasStatsLabel() const override { return true; }
  bool HasProgressBar() const override { return true; }
  bool HasCancelButton() const override { return false; }

  void SetPhaseText(std::string_view text) override;
  void SetDetailText(std::string_view text) override;
  void SetStatsText(std::string_view text) override;
  void SetProgressPos(int pos) override;
  void DisableCancel() override {}
  // Draws the final state at once.
  void PostWorkerDone() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::status
