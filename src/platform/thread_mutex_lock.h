#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"

namespace sessionlink::platform {

// Holds a ThreadMutex for one scope. Wait and WaitUntil give it up while
// they sleep on a condition variable and hold it again when they return; to
// the analysis it is held throughout, so the condition a caller loops on is
// read under it.
class SL_SCOPED_CAPABILITY ThreadMutexLock {
  public:
    explicit ThreadMutexLock(ThreadMutex& mutex) SL_ACQUIRE(mutex) : held(mutex.native) {}
    ~ThreadMutexLock() SL_RELEASE() = default;
    ThreadMutexLock(const ThreadMutexLock&) = delete;
    ThreadMutexLock& operator=(const ThreadMutexLock&) = delete;

    // Until a notification of changed, or a spurious wake: callers loop on
    // their condition.
    void Wait(std::condition_variable& changed) { changed.wait(held); }
    // The same, but also returns at deadline: false once it has passed.
    bool WaitUntil(std::condition_variable& changed,
                   std::chrono::steady_clock::time_point deadline) {
        return changed.wait_until(held, deadline) == std::cv_status::no_timeout;
    }

  private:
    std::unique_lock<std::mutex> held;
};

}  // namespace sessionlink::platform
