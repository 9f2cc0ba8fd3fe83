#include "platform/thread.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/posix/posix_calls.h"

namespace sessionlink::platform {

namespace {

// Shared by the handle and the thread: the handle may be closed (and the
// thread detached) while the thread runs.
struct Control {
    Thread::Entry entry = nullptr;
    void* arg = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    uint32_t id = 0;
    bool ended = false;
    uint32_t code = 0;
};

thread_local uint32_t tCurrentId = 0;

void* ThreadMain(void* p) {
    auto control = *static_cast<std::shared_ptr<Control>*>(p);
    delete static_cast<std::shared_ptr<Control>*>(p);
    {
        std::lock_guard<std::mutex> lock(control->lock);
        control->id = Thread::CurrentId();
        control->changed.notify_all();
    }
    uint32_t code = control->entry(control->arg);
    std::lock_guard<std::mutex> lock(control->lock);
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
    std::mutex joinLock;
    bool joined = false;
    // Given back by Join. A handle closed before its thread was joined keeps
    // it: the thread may still be in the library's code, so the library
    // stays loaded for the rest of the process.
    void* pin = nullptr;

    // Set once the thread exists (a failed Start drops an Impl without one).
    bool started = false;

    // Whatever lets go of the handle (Close, the destructor, a move onto
    // it): a thread nobody joined is detached.
    ~Impl() {
        std::lock_guard<std::mutex> lock(joinLock);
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
    impl->pin = PinModule();
    if (posix::Calls().createThread(&impl->thread, nullptr, &ThreadMain, handoff) != 0) {
        delete handoff;
        if (impl->pin != nullptr) dlclose(impl->pin);
        return Status::kNoResources;
    }
    impl->started = true;
    // Id() is known once Start returns, as on Windows.
    {
        std::unique_lock<std::mutex> lock(impl->control->lock);
        impl->control->changed.wait(lock, [&] { return impl->control->id != 0; });
    }
    out.impl = std::move(impl);
    return Status::kOk;
}

WaitResult Thread::Wait(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    Control& c = *impl->control;
    std::unique_lock<std::mutex> lock(c.lock);
    if (timeoutMs == kInfinite) {
        c.changed.wait(lock, [&] { return c.ended; });
        return WaitResult::kSignalled;
    }
    bool ended =
        c.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return c.ended; });
    return ended ? WaitResult::kSignalled : WaitResult::kTimedOut;
}

uint32_t Thread::Join() {
    if (!impl) return 0;
    Wait(kInfinite);
    std::lock_guard<std::mutex> lock(impl->joinLock);
    if (!impl->joined) {
        pthread_join(impl->thread, nullptr);
        impl->joined = true;
        // The thread is gone, and the caller of Join is in the library
        // through a reference of its own: this is never the last one.
        if (impl->pin != nullptr) dlclose(impl->pin);
        impl->pin = nullptr;
    }
    std::lock_guard<std::mutex> codeLock(impl->control->lock);
    return impl->control->code;
}

uint32_t Thread::Id() const {
    return impl ? impl->control->id : 0;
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
