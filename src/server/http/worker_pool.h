// Threads for handlers that may block: those that pull a request body from a slow client
// or wait for the disk. Work never queues behind other work: an idle thread takes it, or a
// new thread is started, so one slow upload never holds back another. Idle threads linger
// for a while to be reused, then end. Any thread may call run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kavel::server {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::seconds idleLifetime = std::chrono::seconds(30));
  // Waits for running work to finish.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void run(std::function<void()> work);

 private:
  void loop();

  std::chrono::seconds idleLifetime_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
};

}  // namespace kavel::server
