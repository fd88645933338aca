/*
 * Tests parallelFor(count, threads, body, fourth argument). Every index in the range must run
 * exactly once, and at most the given number of distinct threads may be used. With 32 as the
 * fourth argument, a range of 20 stays on the calling thread. An exception thrown by the body
 * reaches the caller and keeps later indices from starting.
 */
#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavel {
namespace {

TEST(ParallelFor, EveryIndexRunsExactlyOnce) {
  // Zero checks that an empty range calls the body no times and returns.
  for (size_t n : {0u, 1u, 31u, 1000u}) {
    std::vector<std::atomic<int>> runs(n);
    std::mutex mu;
    std::set<std::thread::id> threads;
    parallelFor(n, 4, [&](size_t i) {
      runs[i].fetch_add(1);
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }, 1);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "n=" << n << " i=" << i;
    // The calling thread may be among those counted, but the total never exceeds four.
    EXPECT_LE(threads.size(), 4u);
  }
}

TEST(ParallelFor, SmallRangesStayOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  bool elsewhere = false;
  parallelFor(20, 8, [&](size_t) { elsewhere |= std::this_thread::get_id() != caller; }, 32);
  EXPECT_FALSE(elsewhere);
}

TEST(ParallelFor, TheFirstExceptionReachesTheCallerAndStopsTheRest) {
  // On one thread the indices after the failing one are never started.
  size_t ran = 0;
  EXPECT_THROW(parallelFor(
                   1000, 1,
                   [&](size_t i) {
                     ++ran;
                     if (i == 10) throw std::runtime_error("boom");
                   },
                   1),
               std::runtime_error);
  // Indices 0 through 10 ran, which is 11 calls, and nothing after the throw.
  EXPECT_EQ(ran, 11u);
  // On several, whichever thread fails, the caller gets the exception.
  EXPECT_THROW(parallelFor(
                   1000, 4, [&](size_t i) { if (i == 500) throw std::runtime_error("boom"); }, 1),
               std::runtime_error);
}

}  // namespace
}  // namespace kavel
