// The daemon loop's timing: first pass at once, no overlap, missed ticks dropped, and a
// stop request that lets the running pass finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "daemon/run.h"

namespace kavel::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
};

TEST(RunLoop, FirstPassRunsAtOnceAndStopEndsTheLoop) {
  std::stop_source stop;
  Recorder rec;
  int passes = 0;
  const auto t0 = Clock::now();
  runLoop(
      stop.get_token(), std::chrono::hours(1),
      [&] {
        ++passes;
        stop.request_stop();
      },
      rec.logger());
  EXPECT_EQ(passes, 1);
  EXPECT_LT(Clock::now() - t0, milliseconds(2000));
  EXPECT_EQ(rec.lines, std::vector<std::string>{"kavel daemon stopping"});
}

TEST(RunLoop, StopWhileWaitingWakesAtOnce) {
  std::stop_source stop;
  std::atomic<int> passes = 0;
  std::thread stopper([&] {
    while (passes == 0) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  const auto t0 = Clock::now();
  runLoop(
      stop.get_token(), std::chrono::hours(1), [&] { ++passes; }, nullptr);
  stopper.join();
  EXPECT_EQ(passes, 1);
  EXPECT_LT(Clock::now() - t0, milliseconds(2000));
}

TEST(RunLoop, PassesNeverOverlapAndMissedTicksAreDropped) {
  // The first pass takes five intervals. Afterwards exactly one pass follows at once (the
  // tick that fell during it); the others that fell meanwhile are dropped, so the next
  // pass waits for the clock again.
  const auto interval = milliseconds(100);
  std::stop_source stop;
  std::vector<Clock::time_point> starts, ends;
  std::atomic<int> running = 0;
  bool overlapped = false;
  runLoop(
      stop.get_token(), interval,
      [&] {
        if (running++ != 0) overlapped = true;
        starts.push_back(Clock::now());
        if (starts.size() == 1) std::this_thread::sleep_for(milliseconds(550));
        ends.push_back(Clock::now());
        if (starts.size() == 3) stop.request_stop();
        --running;
      },
      nullptr);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_FALSE(overlapped);
  EXPECT_LT(starts[1] - ends[0], milliseconds(40)) << "the pending tick runs at once";
  EXPECT_GE(starts[2] - starts[1], milliseconds(20)) << "later missed ticks are dropped";
}

TEST(RunLoop, RunningPassFinishesBeforeTheLoopReturns) {
  std::stop_source stop;
  Recorder rec;
  int passes = 0;
  bool finished = false;
  runLoop(
      stop.get_token(), milliseconds(10),
      [&] {
        if (++passes == 2) {
          stop.request_stop();  // arrives in the middle of the pass
          std::this_thread::sleep_for(milliseconds(50));
          finished = true;
          rec.logger()("pass done");
        }
      },
      rec.logger());
  EXPECT_EQ(passes, 2);
  EXPECT_TRUE(finished);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"pass done", "kavel daemon stopping"}));
}

TEST(RunLoop, NonPositiveIntervalMeansThirtySeconds) {
  // With a zero interval taken literally the loop would spin; it must wait instead.
  for (auto interval : {Duration::zero(), Duration(-5)}) {
    std::stop_source stop;
    std::atomic<int> passes = 0;
    std::thread stopper([&] {
      std::this_thread::sleep_for(milliseconds(200));
      stop.request_stop();
    });
    runLoop(
        stop.get_token(), interval, [&] { ++passes; }, nullptr);
    stopper.join();
    EXPECT_EQ(passes, 1);
  }
}

}  // namespace
}  // namespace kavel::daemon
