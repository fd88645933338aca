#include "platform/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace kavel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Readers that hand the lock on to each other: each one leaves only once another reader is
// inside (or after a few milliseconds), so under a lock that prefers readers there is never
// a moment without a reader, and a writer would wait until the readers stop.
TEST(SharedMutex, WriterGetsInWhileReadersKeepOverlapping) {
  SharedMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock lock(mu);
        ++inside;
        auto until = Clock::now() + 5ms;
        while (inside < 2 && Clock::now() < until) std::this_thread::yield();
        --inside;
      }
    });
  }
  std::this_thread::sleep_for(50ms);

  auto start = Clock::now();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock lock(mu);
    written = true;
  });
  // The readers stop after three seconds at the latest, so a starved writer ends the test.
  while (!written && Clock::now() - start < 3s) std::this_thread::sleep_for(1ms);
  auto waited = Clock::now() - start;
  stop = true;
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_LT(waited, 1s);
}

TEST(SharedMutex, ReadersShareAndWritersExclude) {
  SharedMutex mu;
  {
    std::shared_lock a(mu);
    EXPECT_TRUE(mu.try_lock_shared());
    mu.unlock_shared();
    EXPECT_FALSE(mu.try_lock());
  }
  std::unique_lock w(mu);
  EXPECT_FALSE(mu.try_lock_shared());
}

}  // namespace
}  // namespace kavel
