#include "status/sync_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::status {
namespace {

using namespace std::chrono_literals;

// Stands in for the progress window's controls: records every update in
// order. Which controls exist is chosen per test.
class RecordingView final : public StatusView {
 public:
  explicit RecordingView(bool controls = true, bool window = true)
      : controls_(controls), window_(window) {}

  bool HasWindow() const override { return window_; }
  bool HasPhaseLabel() const override { return controls_; }
  bool HasDetailLabel() const override { return controls_; }
  bool HasStatsLabel() const override { return controls_; }
  bool HasProgressBar() const override { return controls_; }
  bool HasCancelButton() const override { return controls_; }

  void SetPhaseText(std::string_view t) override { add("phase:" + std::string(t)); }
  void SetDetailText(std::string_view t) override { add("detail:" + std::string(t)); }
  void SetStatsText(std::string_view t) override { add("stats:" + std::string(t)); }
  void SetProgressPos(int pos) override { add("pos:" + std::to_string(pos)); }
  void DisableCancel() override { add("disable"); }
  void PostWorkerDone() override { add("done"); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Add(std::string s) { add(std::move(s)); }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  const bool controls_;
  const bool window_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

// Catches the shortening applied at the wrong length, counted in characters
// instead of bytes, or keeping the head instead of the end of the text.
TEST(SyncStatusTest, DetailKeepsTheEndOfLongTexts) {
  const std::string tail80 = std::string(79, 'x') + "Z";
  struct Row {
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"", ""},
      {std::string(85, 'a'), std::string(85, 'a')},
      {"A" + std::string(5, 'b') + tail80, "..." + tail80},  // 86 bytes
      {std::string(300, 'c') + tail80, "..." + tail80},
      // 43 two-byte letters: 86 bytes though only 43 characters.
      {[] { std::string s; for (int i = 0; i < 43; ++i) s += "\xC3\xA9"; return s; }(),
       "..." + [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xC3\xA9"; return s; }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in.size());
    auto view = std::make_shared<RecordingView>();
    SyncStatusController c(view);
    c.SetDetail(r.in);
    EXPECT_EQ(view->Calls(), Calls{"detail:" + r.want});
    if (r.in.size() > 85) {
      EXPECT_EQ(r.want.size(), 83u);
    }
  }
}

// Catches integer division, a missing cap, rounding instead of truncating and
// division by a zero or negative total.
TEST(SyncStatusTest, ProgressPositionOnThousandScale) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::int64_t done, total;
    int want;
  };
  const Row rows[] = {
      {5, 0, 0},       {1, 3, 333},   {3, 2, 1000},  {2, 3, 666},     {0, 10, 0},
      {1, 1, 1000},    {999, 1000, 999}, {7, -1, 0}, {kMax, kMax, 1000}, {-5, 10, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.done << "/" << r.total);
    auto view = std::make_shared<RecordingView>();
    SyncStatusController c(view);
    c.SetProgress(r.done, r.total);
    EXPECT_EQ(view->Calls(), Calls{"pos:" + std::to_string(r.want)});
  }
}

// Catches a wrong statistics format, the percentage taken from file counts,
// division by a zero byte total, or the bullet separator lost.
TEST(SyncStatusTest, StatisticsLine) {
  struct Row {
    std::int64_t index, count, done, total;
    const char* want;
  };
  const Row rows[] = {
      {3, 10, 1536, 3072, "File 3 of 10 (50%) \u2022 1.5 KB / 3.0 KB"},
      {1, 10, 3000, 3000, "File 1 of 10 (100%) \u2022 2.9 KB / 2.9 KB"},
      {0, 0, 0, 0, "File 0 of 0 (0%) \u2022 0 B / 0 B"},
      {2, 5, 100, 0, "File 2 of 5 (0%) \u2022 100 B / 0 B"},
      {1, 3, 1, 3, "File 1 of 3 (33%) \u2022 1 B / 3 B"},
      {1, 3, 2, 3, "File 1 of 3 (67%) \u2022 2 B / 3 B"},
      {7, 9, 1048575, 1073741824, "File 7 of 9 (0%) \u2022 1024.0 KB / 1.0 GB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    auto view = std::make_shared<RecordingView>();
    SyncStatusController c(view);  // fresh: the first update always shows
    c.SetFileStats(r.index, r.count, r.done, r.total);
    EXPECT_EQ(view->Calls(), Calls{std::string("stats:") + r.want});
  }
}

// Catches a throttle that drops the final file's update, never lets updates
// through again, or does not throttle at all.
TEST(SyncStatusTest, StatisticsThrottle) {
  auto view = std::make_shared<RecordingView>();
  SyncStatusController c(view);
  auto start = std::chrono::steady_clock::now();
  c.SetFileStats(1, 10, 0, 100);   // first call: always shown
  c.SetFileStats(2, 10, 10, 100);  // within 40 ms, not the last file: dropped
  bool within = std::chrono::steady_clock::now() - start < kStatsInterval;
  c.SetFileStats(10, 10, 50, 100);  // last file: always shown
  c.SetFileStats(11, 10, 60, 100);  // past the end: always shown
  auto calls = view->Calls();
  if (within) {
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].rfind("stats:File 1 of 10", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1].rfind("stats:File 10 of 10", 0), 0u) << calls[1];
    EXPECT_EQ(calls[2].rfind("stats:File 11 of 10", 0), 0u) << calls[2];
  }

  // Once the interval has passed, an ordinary update goes through again.
  std::this_thread::sleep_for(kStatsInterval + 10ms);
  c.SetFileStats(3, 10, 20, 100);
  calls = view->Calls();
  EXPECT_EQ(calls.back().rfind("stats:File 3 of 10", 0), 0u) << calls.back();
}

// Catches the throttle's clock started only by shown updates on a view
// without a statistics label (the time is stored even when nothing is shown).
TEST(SyncStatusTest, ThrottleRunsWithoutTheLabel) {
  SyncStatusController c;
  auto start = std::chrono::steady_clock::now();
  c.SetFileStats(1, 10, 0, 100);
  c.SetFileStats(2, 10, 0, 100);
  // Attaching a view now is only for observing; no task is running yet.
  auto view = std::make_shared<RecordingView>();
  c.SetView(view);
  c.SetFileStats(3, 10, 0, 100);
  if (std::chrono::steady_clock::now() - start < kStatsInterval) {
    EXPECT_TRUE(view->Calls().empty());
  }
}

// Catches a second cancel re-running the hook or re-writing the texts, the
// hook skipped, or the Cancel button left enabled.
TEST(SyncStatusTest, CancelRunsOnceAndShowsCancelling) {
  auto view = std::make_shared<RecordingView>();
  SyncStatusController c(view);
  int hookRuns = 0;
  c.SetCancelHook([&] { ++hookRuns; view->Add("hook"); });
  EXPECT_FALSE(c.IsCancelled());
  c.Cancel();
  c.Cancel();
  EXPECT_TRUE(c.IsCancelled());
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(view->Calls(), (Calls{"hook", "phase:Cancelling sync...",
                                  "detail:Stopping network transfers and rolling back...",
                                  "disable"}));
}

// Catches a hook installed after the cancel never being run, a replaced hook
// being run, and an empty hook being called.
TEST(SyncStatusTest, HookSetAfterCancelRunsAtOnce) {
  SyncStatusController c;
  int first = 0, second = 0, third = 0;
  c.SetCancelHook([&] { ++first; });
  c.SetCancelHook([&] { ++second; });  // replaces the first, uncalled
  EXPECT_EQ(first + second, 0);
  c.Cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  c.SetCancelHook([&] { ++third; });
  EXPECT_EQ(third, 1);
  c.SetCancelHook(nullptr);  // an empty hook is simply stored
  EXPECT_EQ(second + third, 2);
}

// Catches a cancel racing a hook installation leaving the newest hook
// uncalled (the flag and the hook must be ordered as documented).
TEST(SyncStatusTest, CancelRacingSetCancelHookNeverMissesTheHook) {
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    SyncStatusController c;
    std::atomic<int> lastCalled{-1};
    std::atomic<bool> go{false};
    std::thread task([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 20; ++k) c.SetCancelHook([&lastCalled, k] { lastCalled = k; });
    });
    go = true;
    c.Cancel();
    task.join();
    // The last hook set (19) is current at or after the cancel: it must run.
    EXPECT_EQ(lastCalled.load(), 19);
  }
}

// Catches a second Finish overwriting the stored error or posting a second
// worker-done notice.
TEST(SyncStatusTest, FinishStoresFirstResultAndPostsOnce) {
  auto view = std::make_shared<RecordingView>();
  SyncStatusController c(view);
  EXPECT_FALSE(c.IsFinished());
  EXPECT_TRUE(c.TaskResult().ok());
  Error first = Error::New("first");
  c.Finish(first);
  c.Finish(Error::New("second"));
  c.Finish(Ok);
  EXPECT_TRUE(c.IsFinished());
  Status got = c.TaskResult();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(first));
  EXPECT_EQ(view->Calls(), Calls{"done"});

  SyncStatusController success(view);
  success.Finish(Ok);
  EXPECT_TRUE(success.TaskResult().ok());
}

// Catches a dereferenced missing view or missing controls, and the state
// depending on the screen: without a view every method still works.
TEST(SyncStatusTest, WorksWithoutViewOrControls) {
  for (bool withView : {false, true}) {
    SCOPED_TRACE(withView);
    auto view = std::make_shared<RecordingView>(/*controls=*/false, /*window=*/false);
    SyncStatusController c;
    if (withView) c.SetView(view);
    int hookRuns = 0;
    c.SetCancelHook([&] { ++hookRuns; });
    c.SetPhase("p");
    c.SetDetail(std::string(200, 'd'));
    c.SetProgress(1, 2);
    c.SetFileStats(1, 2, 3, 4);
    c.Cancel();
    EXPECT_TRUE(c.IsCancelled());
    EXPECT_EQ(hookRuns, 1);
    c.Finish(ErrSyncCancelled);
    EXPECT_TRUE(c.IsFinished());
    EXPECT_TRUE(c.TaskResult().error().Is(ErrSyncCancelled));
    EXPECT_TRUE(view->Calls().empty());
  }
}

// Catches the cancel error compared by text, or lost when wrapped.
TEST(SyncStatusTest, ErrSyncCancelledIsRecognisedThroughWrapping) {
  EXPECT_EQ(ErrSyncCancelled.Message(), "sync cancelled by user");
  Error wrapped = Error::Wrap("failed sending manifest: ", ErrSyncCancelled);
  EXPECT_TRUE(wrapped.Is(ErrSyncCancelled));
  EXPECT_FALSE(Error::New("sync cancelled by user").Is(ErrSyncCancelled));
  EXPECT_FALSE(ErrEOF.Is(ErrSyncCancelled));
}

// Catches updates made from the task thread that are lost or torn while the
// window thread cancels (the view sees every update whole, none under a
// controller lock).
TEST(SyncStatusTest, TaskAndWindowThreadsTogether) {
  auto view = std::make_shared<RecordingView>();
  SyncStatusController c(view);
  std::promise<void> hookRan;
  auto hookFuture = hookRan.get_future();
  std::thread task([&] {
    std::once_flag once;
    c.SetCancelHook([&] { std::call_once(once, [&] { hookRan.set_value(); }); });
    for (int i = 0; i < 100000 && !c.IsCancelled(); ++i) {
      c.SetProgress(i, 100000);
      c.SetFileStats(1, 2, i, 100000);
    }
    c.Finish(c.IsCancelled() ? Status(ErrSyncCancelled) : Status(Ok));
  });
  c.Cancel();
  ASSERT_EQ(hookFuture.wait_for(10s), std::future_status::ready);
  task.join();
  EXPECT_TRUE(c.IsFinished());
  auto calls = view->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "done"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "phase:Cancelling sync..."), 1);
}

}  // namespace
}  // namespace nimbrel::status
