// SharedMutex: a reader-writer lock that lets a waiting writer in before new readers.
// std::shared_mutex on glibc prefers readers, so a steady stream of overlapping readers
// (listings, token checks) can keep a writer (an upload being published, a token revoked)
// waiting for ever. With this lock a writer waits only for the readers already inside.
// Meets the SharedMutex requirements, so std::unique_lock and std::shared_lock work with it.
// Not recursive: a thread that holds it must not take it again.
#pragma once

#include <pthread.h>

#include <shared_mutex>  // std::shared_lock, which callers take on this lock

namespace kavel {

class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

}  // namespace kavel
