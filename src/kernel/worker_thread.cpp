#include "kernel/worker_thread.h"

namespace sessionlink {

// The handle closes with the object; the thread is not stopped or joined.
WorkerThread::~WorkerThread() = default;

bool WorkerThread::Start() {
    if (threadStarted) return false;
    // Cleared before the thread exists, so a stop requested after Start
    // returns is never lost.
    stopRequested.store(false, std::memory_order_relaxed);
    uintptr_t h = _beginthreadex(nullptr, 0, &WorkerThread::ThreadProc, this, 0, &threadId);
    threadHandle.Reset(reinterpret_cast<HANDLE>(h));
    if (!threadHandle.Valid()) return false;
    threadStarted = true;
    return true;
}

uint32_t WorkerThread::Join() {
    if (!threadHandle.Valid() || !threadStarted) return 0;
    return WaitForSingleObject(threadHandle.Get(), INFINITE);
}

unsigned __stdcall WorkerThread::ThreadProc(void* self) {
    auto* worker = static_cast<WorkerThread*>(self);
    worker->threadRunning.store(true, std::memory_order_relaxed);
    if (worker->StopRequested()) {
        worker->threadRunning.store(false, std::memory_order_relaxed);
        return 0;
    }
    uint32_t code = worker->Run();
    worker->threadRunning.store(false, std::memory_order_relaxed);
    return code;
}

}  // namespace sessionlink
