#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace sessionlink::platform {

class ThreadMutexLock;

// A lock between the threads of one process that is not re-entrant: a
// thread that holds it never takes it again (it would wait for itself),
// which the thread-safety analysis checks where it can see both. Lock blocks
// without time-out. Made and destroyed as the C++ runtime's mutex is: on
// glibc constant-initialised with nothing to destroy, so a namespace-scope
// one is usable from any static constructor and by threads still running at
// exit. Held with ThreadMutexLock, which can also wait on a condition
// variable.
class SL_CAPABILITY("mutex") ThreadMutex {
  public:
    ThreadMutex() = default;
    ~ThreadMutex() = default;
    ThreadMutex(const ThreadMutex&) = delete;
    ThreadMutex& operator=(const ThreadMutex&) = delete;

    void Lock() SL_ACQUIRE() { native.lock(); }
    void Unlock() SL_RELEASE() { native.unlock(); }

  private:
    friend class ThreadMutexLock;
    std::mutex native;
};

}  // namespace sessionlink::platform
