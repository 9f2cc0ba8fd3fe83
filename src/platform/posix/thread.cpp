#include "platform/thread.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>

#include "platform/posix/posix_calls.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink::platform {

namespace {

// Shared by the handle and the thread: the handle may be closed (and the
// thread detached) while the thread runs.
struct Control {
    Thread::Entry entry = nullptr;
    void* arg = nullptr;
    ThreadMutex lock;
    std::condition_variable changed;
    uint32_t id SL_GUARDED_BY(lock) = 0;
    bool ended SL_GUARDED_BY(lock) = false;
    uint32_t code SL_GUARDED_BY(lock) = 0;
};

thread_local uint32_t tCurrentId = 0;

void* ThreadMain(void* p) {
    auto control = *static_cast<std::shared_ptr<Control>*>(p);
    delete static_cast<std::shared_ptr<Control>*>(p);
    {
        ThreadMutexLock lock(control->lock);
        control->id = Thread::CurrentId();
        control->changed.notify_all();
    }
    uint32_t code = control->entry(control->arg);
    ThreadMutexLock lock(control->lock);
    control->code = code;
    control->ended = true;
    control->changed.notify_all();
    return nullptr;
}

// A reference on the loaded module that holds this code (libsessionlink.so),
// taken for every thread it starts and given back once the thread is joined:
// a dlclose while a thread of the library runs (a manager the program never
// destroyed) then leaves the library loaded under it instead of unmapping
// its code. Null when the code is in the program itself (the static
// library), which is never unloaded.
void* PinModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ThreadMain), &info) == 0 || info.dli_fname == nullptr) {
        return nullptr;
    }
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

}  // namespace

struct Thread::Impl {
    std::shared_ptr<Control> control;
    pthread_t thread{};
    // Over joining: one thread joins, and a handle let go detaches the
    // thread only when nobody joined it.
    ThreadMutex joinLock;
    bool joined SL_GUARDED_BY(joinLock) = false;
    // Given back by Join. A handle closed before its thread was joined keeps
    // it: the thread may still be in the library's code, so the library
    // stays loaded for the rest of the process.
    void* pin SL_GUARDED_BY(joinLock) = nullptr;

    // Set once the thread exists (a failed Start drops an Impl without one).
    bool started SL_GUARDED_BY(joinLock) = false;

    // Whatever lets go of the handle (Close, the destructor, a move onto
    // it): a thread nobody joined is detached.
    ~Impl() {
        ThreadMutexLock lock(joinLock);
        if (started && !joined) pthread_detach(thread);
    }
};

Status Thread::Start(Entry entry, void* arg, Thread& out) {
    out.Close();
    if (entry == nullptr) return Status::kInvalidArgument;
    auto impl = MakeImpl<Impl>();
    impl->control = std::make_shared<Control>();
    impl->control->entry = entry;
    impl->control->arg = arg;
    auto* handoff = new std::shared_ptr<Control>(impl->control);
    {
        // Nobody else sees impl yet; held so that the rule is one.
        ThreadMutexLock lock(impl->joinLock);
        impl->pin = PinModule();
        if (posix::Calls().createThread(&impl->thread, nullptr, &ThreadMain, handoff) != 0) {
            delete handoff;
            if (impl->pin != nullptr) dlclose(impl->pin);
            return Status::kNoResources;
        }
        impl->started = true;
    }
    // Id() is known once Start returns, as on Windows.
    {
        ThreadMutexLock lock(impl->control->lock);
        while (impl->control->id == 0) lock.Wait(impl->control->changed);
    }
    out.impl = std::move(impl);
    return Status::kOk;
}

WaitResult Thread::Wait(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    Control& c = *impl->control;
    ThreadMutexLock lock(c.lock);
    if (timeoutMs == kInfinite) {
        while (!c.ended) lock.Wait(c.changed);
        return WaitResult::kSignalled;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!c.ended) {
        if (!lock.WaitUntil(c.changed, deadline))
            return c.ended ? WaitResult::kSignalled : WaitResult::kTimedOut;
    }
    return WaitResult::kSignalled;
}

uint32_t Thread::Join() {
    if (!impl) return 0;
    Wait(kInfinite);
    ThreadMutexLock lock(impl->joinLock);
    if (!impl->joined) {
        pthread_join(impl->thread, nullptr);
        impl->joined = true;
        // The thread is gone, and the caller of Join is in the library
        // through a reference of its own: this is never the last one.
        if (impl->pin != nullptr) dlclose(impl->pin);
        impl->pin = nullptr;
    }
    ThreadMutexLock codeLock(impl->control->lock);
    return impl->control->code;
}

uint32_t Thread::Id() const {
    if (!impl) return 0;
    ThreadMutexLock lock(impl->control->lock);
    return impl->control->id;
}

uint32_t Thread::CurrentId() {
    // gettid is a system call; a thread's id never changes.
    if (tCurrentId == 0) tCurrentId = static_cast<uint32_t>(syscall(SYS_gettid));
    return tCurrentId;
}

uint32_t Thread::CurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

void Thread::Sleep(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace sessionlink::platform
