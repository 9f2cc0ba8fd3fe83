#include "object_holders/worker_thread.h"

namespace sessionlink {

// The handle closes with the object; the thread is not stopped or joined.
WorkerThread::~WorkerThread() = default;

bool WorkerThread::Start() {
    if (threadStarted) return false;
    // Cleared before the thread exists, so a stop requested after Start
    // returns is never lost.
    stopRequested.store(false, std::memory_order_relaxed);
    if (platform::Thread::Start(&WorkerThread::ThreadMain, this, thread) != platform::Status::kOk)
        return false;
    threadId = thread.Id();
    threadStarted = true;
    return true;
}

uint32_t WorkerThread::Join() {
    if (!thread.Valid() || !threadStarted) return 0;
    return thread.Join();
}

uint32_t WorkerThread::ThreadMain(void* self) {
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
