#include "platform/mutex.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/futex.h"
#include "platform/posix/object_file.h"
#include "platform/thread.h"

// ThreadSanitizer's interceptor of pthread_mutex_timedlock (LLVM 14) records
// a lock only when the call returns 0; one that returns EOWNERDEAD has taken
// the mutex all the same, and without a word to the tool it would report the
// owner's unlock as one of a mutex it does not hold. (Its lock and trylock
// interceptors already count EOWNERDEAD as taken.)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define SESSIONLINK_TELL_TSAN_TIMED_LOCK_TAKEN(m) \
    (__tsan_mutex_pre_lock((m), 0), __tsan_mutex_post_lock((m), 0, 0))
#endif
#endif
#ifndef SESSIONLINK_TELL_TSAN_TIMED_LOCK_TAKEN
#define SESSIONLINK_TELL_TSAN_TIMED_LOCK_TAKEN(m) static_cast<void>(m)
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

Status Adopt(Status s, std::shared_ptr<ObjectFile> file, std::unique_ptr<Mutex::Impl>& impl) {
    if (file) {
        impl = std::make_unique<Mutex::Impl>();
        impl->mutex = &file->Header().payload.mutex;
        impl->file = std::move(file);
    }
    return s;
}

}  // namespace

Mutex::Mutex() = default;
Mutex::~Mutex() {
    Close();
}
Mutex::Mutex(Mutex&& other) noexcept = default;
Mutex& Mutex::operator=(Mutex&& other) noexcept {
    if (this != &other) {
        Close();
        impl = std::move(other.impl);
    }
    return *this;
}

void Mutex::Close() {
    if (impl && impl->owner.load(std::memory_order_relaxed) != 0) impl->file->KeepHeaderMapped();
    impl.reset();
}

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
    } else if (r = pthread_mutex_trylock(impl->mutex); r != EBUSY) {
        // Free at once (or abandoned): taken without reading a clock, the
        // common case of the packet path.
    } else {
        // timedlock counts on the wall clock, which may be set while we
        // wait: the monotonic deadline decides when the time is really up.
        posix::Deadline deadline(timeoutMs);
        for (;;) {
            timespec now = posix::Now(CLOCK_MONOTONIC);
            timespec end = *deadline.At();
            int64_t leftNs = (end.tv_sec - now.tv_sec) * 1000000000LL + (end.tv_nsec - now.tv_nsec);
            if (leftNs < 0) leftNs = 0;
            timespec wall = posix::Now(CLOCK_REALTIME);
            wall.tv_sec += static_cast<time_t>(leftNs / 1000000000LL);
            wall.tv_nsec += static_cast<long>(leftNs % 1000000000LL);
            if (wall.tv_nsec >= 1000000000L) {
                wall.tv_nsec -= 1000000000L;
                ++wall.tv_sec;
            }
            r = pthread_mutex_timedlock(impl->mutex, &wall);
            if (r == EOWNERDEAD) SESSIONLINK_TELL_TSAN_TIMED_LOCK_TAKEN(impl->mutex);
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
