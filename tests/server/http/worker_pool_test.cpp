#include "server/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kavel::server {
namespace {

using namespace std::chrono_literals;

// Work that waits until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return cond();
}

TEST(WorkerPool, BusyThreadsQueueABoundedNumberThenRefuse) {
  Gate gate;
  std::atomic<int> done{0};
  {
    WorkerPool pool(/*maxThreads=*/2, /*maxQueued=*/1);
    auto blocked = [&] {
      gate.wait();
      ++done;
    };
    EXPECT_TRUE(pool.tryRun(blocked));
    EXPECT_TRUE(pool.tryRun(blocked));
    EXPECT_TRUE(pool.tryRun(blocked));   // waits for a thread
    EXPECT_FALSE(pool.tryRun(blocked));  // nowhere to go: the caller answers 503
    gate.release();
    EXPECT_TRUE(eventually([&] { return done == 3; }));
    EXPECT_TRUE(pool.tryRun([&] { ++done; }));
  }
  EXPECT_EQ(done, 4);
}

TEST(WorkerPool, WorkThatThrowsLeavesThePoolWorking) {
  std::atomic<int> done{0};
  WorkerPool pool(1, 0);
  EXPECT_TRUE(pool.tryRun([] { throw std::runtime_error("handler failed"); }));
  // The one thread is back for more once the failed work is over.
  bool accepted = false;
  EXPECT_TRUE(eventually([&] { return accepted || (accepted = pool.tryRun([&] { ++done; })); }));
  EXPECT_TRUE(eventually([&] { return done == 1; }));
}

}  // namespace
}  // namespace kavel::server
