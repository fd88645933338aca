/*
 * Wraps one pthread read-write lock that the constructor sets up as writer-preferring through a
 * glibc non-portable attribute. Each member forwards to the matching pthread call, and the try
 * forms report success only when that call returns 0.
 */
#include "platform/shared_mutex.h"

#include <cstdlib>

namespace kavel {

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();  // only fails without memory
  pthread_rwlockattr_destroy(&attr);
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&rw_); }

void SharedMutex::lock() { pthread_rwlock_wrlock(&rw_); }
bool SharedMutex::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void SharedMutex::unlock() { pthread_rwlock_unlock(&rw_); }
void SharedMutex::lock_shared() { pthread_rwlock_rdlock(&rw_); }
bool SharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void SharedMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace kavel
