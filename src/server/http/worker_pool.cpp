#include "server/http/worker_pool.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "platform/log.h"

namespace kavel::server {

WorkerPool::WorkerPool(int maxThreads, int maxQueued, std::chrono::seconds idleLifetime)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1),
      maxQueued_(static_cast<size_t>(std::max(maxQueued, 0))),
      idleLifetime_(idleLifetime) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(lock, [&] { return threads_ == 0; });
}

bool WorkerPool::tryRun(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Threads not running work (idle, or started and not yet looking) each take one item.
  const size_t free = static_cast<size_t>(threads_ - running_);
  if (free > queue_.size()) {
    queue_.push_back(std::move(work));
    wake_.notify_one();
    return true;
  }
  if (threads_ >= maxThreads_) {
    // Busy threads take the items waiting beyond the free ones as they finish.
    if (queue_.size() - free >= maxQueued_) return false;
    queue_.push_back(std::move(work));
    return true;
  }
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::exception& e) {
    // Out of threads or memory: the caller refuses this request, the server goes on.
    log::printf("http: cannot start a worker thread: {}", e.what());
    return false;
  }
  ++threads_;
  queue_.push_back(std::move(work));
  return true;
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      bool woke = wake_.wait_for(lock, idleLifetime_, [&] { return !queue_.empty() || stopping_; });
      if (!woke) break;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      log::printf("http: worker: {}", e.what());
    } catch (...) {
      log::printf("http: worker: unknown exception");
    }
    work = nullptr;  // destroy captured state outside the lock
    lock.lock();
    --running_;
  }
  if (--threads_ == 0) drained_.notify_all();
}

}  // namespace kavel::server
