/*
 * Hands out indices from one shared atomic counter to a pool of jthreads and the calling thread,
 * each thread taking the next index until the range is used up or a call has thrown. The first
 * exception is kept under a mutex and rethrown only after the pool's scope ends, which joins every
 * thread.
 */
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kavel {

size_t defaultParallelism() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

void parallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn,
                 size_t minPerThread) {
  // Each thread is given at least minPerThread indices: n = 100 with minPerThread 32 allows at
  // most 3 threads, and n = 10 allows 1. A minPerThread of 0 counts as 1.
  threads =
      std::clamp<size_t>(threads, 1, std::max<size_t>(1, n / std::max<size_t>(minPerThread, 1)));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex firstMu;
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n || failed.load(std::memory_order_relaxed)) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(firstMu);
        if (!first) first = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the ones running (and this one) do the rest
      }
    }
    work();
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace kavel
