// Threads for work that may wait for the disk: blocking handlers, and the flush and publish
// of an upload once its body is in (no thread ever waits for a client's network). An idle
// thread takes new work, or a new thread is started, so one slow flush never holds back
// another. The number of threads is capped: beyond it, work waits in a queue of bounded
// length for the next free thread (a burst of pushes is served in turn), and when that is
// full too, tryRun refuses the work at once rather than letting a flood of requests start
// threads without end. Idle threads linger for a while to be reused, then end. Work that
// throws is logged and dropped; it never ends the thread or the process. Any thread may
// call tryRun.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kavel::server {

class WorkerPool {
 public:
  explicit WorkerPool(int maxThreads = 32, int maxQueued = 256,
                      std::chrono::seconds idleLifetime = std::chrono::seconds(30));
  // Waits for running work to finish.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work on a pool thread; false (and work not run) when every thread is busy, no other
  // may be started and the queue is full.
  bool tryRun(std::function<void()> work);

 private:
  void loop();

  int maxThreads_;
  size_t maxQueued_;
  std::chrono::seconds idleLifetime_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  int running_ = 0;  // threads inside a piece of work
  int threads_ = 0;
  bool stopping_ = false;
};

}  // namespace kavel::server
