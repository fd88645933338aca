#include "server/http/worker_pool.h"

#include <thread>

namespace kavel::server {

WorkerPool::WorkerPool(std::chrono::seconds idleLifetime) : idleLifetime_(idleLifetime) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::run(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(work));
  // Each idle thread takes one item; start a thread for what they cannot cover.
  if (idle_ >= static_cast<int>(queue_.size())) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { loop(); }).detach();
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idleLifetime_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // destroy captured state outside the lock
    lock.lock();
  }
  if (--threads_ == 0) drained_.notify_all();
}

}  // namespace kavel::server
