#pragma once

#include <atomic>
#include <cstdint>

#include "platform/scoped_handle.h"
#include "platform/win32.h"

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
    // Waits for the thread's end; 0 at once when there is no thread.
    uint32_t Join();

    void RequestStop() { stopRequested.store(true, std::memory_order_relaxed); }
    bool StopRequested() const { return stopRequested.load(std::memory_order_relaxed); }
    bool ThreadStarted() const { return threadStarted; }
    bool ThreadRunning() const { return threadRunning.load(std::memory_order_relaxed); }
    // For tests that wait with a time-out before joining.
    HANDLE ThreadHandle() const { return threadHandle.Get(); }
    uint32_t ThreadId() const { return threadId; }

  protected:
    virtual uint32_t Run() = 0;

  private:
    static unsigned __stdcall ThreadProc(void* self);

    std::atomic<bool> threadRunning{false};
    bool threadStarted = false;
    std::atomic<bool> stopRequested{false};
    ScopedHandle threadHandle;
    unsigned threadId = 0;
};

}  // namespace sessionlink
