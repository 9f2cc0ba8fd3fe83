#include "platform/mutex.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "platform/cpu_relax.h"
#include "platform/posix/futex.h"
#include "platform/posix/object_file.h"
#include "platform/thread.h"

// ThreadSanitizer (LLVM 14) has no interceptor of pthread_mutex_clocklock,
// while it does see every other call on the mutex (init, lock, trylock,
// unlock): a timed lock is announced to it by hand, as taken (0 or
// EOWNERDEAD) or not, so that the owner's unlock matches a lock it knows.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define SESSIONLINK_TSAN_MUTEX_ANNOTATIONS 1
#endif
#endif

namespace sessionlink::platform {

using posix::ObjectFile;
using posix::ObjectHeader;

// A robust, recursive, process-shared pthread mutex in the object's header.
// Robust: when the owning thread dies (alone, or with its process, SIGKILL
// included) the kernel marks the lock word, and the next locker gets
// EOWNERDEAD and owns it: Windows' abandoned mutex. Uncontended lock and
// unlock are one atomic each, no system call.
struct Mutex::Impl {
    std::shared_ptr<ObjectFile> file;
    pthread_mutex_t* mutex = nullptr;
    // The thread that owns the mutex through this handle (0: none) and its
    // depth of recursion, which only that thread changes. Unlock refuses a
    // thread that is not the owner before the C library sees it. While the
    // depth is above 0 the header page is on the owner's robust list, so
    // Close must not unmap it.
    std::atomic<uint32_t> owner{0};
    int depth = 0;

    // Whatever lets go of the handle (Close, the destructor, a move onto it).
    ~Impl() {
        if (owner.load(std::memory_order_relaxed) != 0) file->KeepHeaderMapped();
    }

    WaitResult Took(WaitResult result) {
        uint32_t me = Thread::CurrentId();
        if (owner.load(std::memory_order_relaxed) != me) {
            owner.store(me, std::memory_order_relaxed);
            depth = 0;  // a previous owner that ended holding it
        }
        ++depth;
        return result;
    }
};

namespace {

bool InitMutex(ObjectHeader& header, const void*) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&header.payload.mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Locks the mutex, waiting at most until `deadline` (CLOCK_MONOTONIC,
// absolute): the C library's result. The clock is the one nobody sets, so a
// wall clock stepped while we wait changes nothing.
int ClockLock(pthread_mutex_t* mutex, const timespec& deadline) {
#ifdef SESSIONLINK_TSAN_MUTEX_ANNOTATIONS
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
    int r = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#ifdef SESSIONLINK_TSAN_MUTEX_ANNOTATIONS
    const bool taken = r == 0 || r == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex,
                           __tsan_mutex_try_lock | (taken ? 0 : __tsan_mutex_try_lock_failed), 0);
#endif
    return r;
}

// Tries of a lock that is held before the timed wait sleeps in the kernel:
// a writer holds a queue's mutex for one run of records and its reader for
// one drain, mostly far shorter than a sleep and wake-up (tens of
// microseconds on a virtual machine). A receiver that saw records arrive
// meets the writer still releasing the lock.
constexpr int kSpinTries = 256;

int SpinTryLock(pthread_mutex_t* mutex) {
    int r = pthread_mutex_trylock(mutex);
    for (int i = 1; r == EBUSY && i < kSpinTries; ++i) {
        CpuRelax();
        r = pthread_mutex_trylock(mutex);
    }
    return r;
}

Status Adopt(Status s, std::shared_ptr<ObjectFile> file, ImplPtr<Mutex::Impl>& impl) {
    if (file) {
        impl = MakeImpl<Mutex::Impl>();
        impl->mutex = &file->Header().payload.mutex;
        impl->file = std::move(file);
    }
    return s;
}

}  // namespace

Status Mutex::Create(const char* name, Mutex& out) {
    out.Close();
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Create(ObjectKind::kMutex, name, 0, &InitMutex, nullptr, file);
    return Adopt(s, std::move(file), out.impl);
}

Status Mutex::Open(const char* name, Mutex& out) {
    out.Close();
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Open(ObjectKind::kMutex, name, file);
    return Adopt(s, std::move(file), out.impl);
}

WaitResult Mutex::Lock(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    int r;
    if (timeoutMs == 0) {
        r = pthread_mutex_trylock(impl->mutex);
        if (r == EBUSY) return WaitResult::kTimedOut;
    } else if (timeoutMs == kInfinite) {
        r = pthread_mutex_lock(impl->mutex);
    } else if (r = SpinTryLock(impl->mutex); r != EBUSY) {
        // Free at once or within a short spin (or abandoned): taken without
        // reading a clock, the common case of the packet path.
    } else {
        // A wait that ends early (a time-out the C library reports before
        // our deadline) goes round again; the monotonic deadline decides.
        posix::Deadline deadline(timeoutMs);
        for (;;) {
            r = ClockLock(impl->mutex, *deadline.At());
            if (r != ETIMEDOUT) break;
            if (deadline.Passed()) return WaitResult::kTimedOut;
        }
    }
    if (r == EOWNERDEAD) {
        // Ours now; made consistent so that it is an ordinary mutex again.
        pthread_mutex_consistent(impl->mutex);
        return impl->Took(WaitResult::kAbandoned);
    }
    if (r != 0) return WaitResult::kFailed;
    return impl->Took(WaitResult::kSignalled);
}

bool Mutex::Unlock() {
    if (!impl || impl->owner.load(std::memory_order_relaxed) != Thread::CurrentId()) return false;
    if (impl->depth == 1) impl->owner.store(0, std::memory_order_relaxed);
    --impl->depth;
    if (pthread_mutex_unlock(impl->mutex) == 0) return true;
    impl->owner.store(Thread::CurrentId(), std::memory_order_relaxed);  // put back as it was
    ++impl->depth;
    return false;
}

}  // namespace sessionlink::platform
