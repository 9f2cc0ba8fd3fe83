#pragma once

#include <atomic>
#include <cstdint>

#include "platform/status.h"
#include "platform/thread.h"

namespace sessionlink {

// Owns one operating-system thread that runs Run() once. Started at most once;
// another thread asks it to stop through RequestStop() and waits for its end
// with Join(). The destructor neither stops nor joins: the owner joins a
// started thread before destroying the object.
class WorkerThread {
  public:
    WorkerThread() = default;
    virtual ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Creates the thread; false when already started or creation failed.
    bool Start();
    // Waits for the thread's end and returns Run()'s result; 0 at once when
    // there is no thread.
    uint32_t Join();
    // Waits at most timeoutMs for the thread's end (kSignalled once it has
    // ended); kFailed when there is no thread. For tests that wait with a
    // time-out before joining.
    platform::WaitResult Wait(uint32_t timeoutMs) { return thread.Wait(timeoutMs); }

    void RequestStop() { stopRequested.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return stopRequested.load(std::memory_order_relaxed); }
    bool ThreadStarted() const { return threadStarted; }
    bool ThreadRunning() const { return threadRunning.load(std::memory_order_relaxed); }
    uint32_t ThreadId() const { return threadId; }

  protected:
    virtual uint32_t Run() = 0;

  private:
    static uint32_t ThreadMain(void* self);

    std::atomic<bool> threadRunning{false};
    bool threadStarted = false;
    std::atomic<bool> stopRequested{false};
    platform::Thread thread;
    uint32_t threadId = 0;
};

}  // namespace sessionlink
