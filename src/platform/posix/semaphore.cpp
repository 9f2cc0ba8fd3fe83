#include "platform/semaphore.h"

#include <atomic>

#include "platform/posix/futex.h"
#include "platform/posix/object_file.h"

namespace sessionlink::platform {

using posix::ObjectFile;
using posix::ObjectHeader;
using posix::SemaphoreState;

// The count is the futex word in the object's header (see SemaphoreState).
// Release adds one with a compare-and-swap and calls the kernel only when a
// waiter is registered; Wait takes one with a compare-and-swap and sleeps on
// the word only when the count is 0. After its compare-and-swap, Release
// touches the page no more (the wake names an address only), so a waiter
// that wakes may close its semaphore at once, as with POSIX semaphores. A
// waiter killed while registered leaves the waiter count one too high:
// later releases then make a needless wake call, nothing worse.
struct Semaphore::Impl {
    std::shared_ptr<ObjectFile> file;
    SemaphoreState* state = nullptr;
};

namespace {

struct Initial {
    uint32_t count;
    uint32_t maximum;
};

bool InitSemaphore(ObjectHeader& header, const void* arg) {
    const auto* initial = static_cast<const Initial*>(arg);
    header.payload.semaphore.word = initial->count;
    header.payload.semaphore.maximum = initial->maximum;
    return true;
}

constexpr uint64_t kOneWaiter = uint64_t{1} << 32;
constexpr uint64_t kCountMask = 0xFFFFFFFFu;

std::atomic_ref<uint64_t> Word(SemaphoreState& s) {
    return std::atomic_ref<uint64_t>(s.word);
}

// The futex word: the count, the low half of the word (little-endian).
uint32_t* CountWord(SemaphoreState& s) {
    return reinterpret_cast<uint32_t*>(&s.word);
}

Status Adopt(Status s, std::shared_ptr<ObjectFile> file, ImplPtr<Semaphore::Impl>& impl) {
    if (file) {
        impl = MakeImpl<Semaphore::Impl>();
        impl->state = &file->Header().payload.semaphore;
        impl->file = std::move(file);
    }
    return s;
}

// Takes one from the count when it is above 0, and unregisters `waiters`
// waiters in the same step.
bool TryTake(SemaphoreState& s, uint64_t waiters) {
    uint64_t v = Word(s).load(std::memory_order_relaxed);
    while ((v & kCountMask) > 0) {
        if (Word(s).compare_exchange_weak(v, v - 1 - waiters * kOneWaiter,
                                          std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Status Semaphore::Create(const char* name, uint32_t initial, uint32_t maximum, Semaphore& out) {
    out.Close();
    if (!CountsValid(initial, maximum)) return Status::kInvalidArgument;
    Initial init{initial, maximum};
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Create(ObjectKind::kSemaphore, name, 0, &InitSemaphore, &init, file);
    return Adopt(s, std::move(file), out.impl);
}

Status Semaphore::Open(const char* name, Semaphore& out) {
    out.Close();
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Open(ObjectKind::kSemaphore, name, file);
    return Adopt(s, std::move(file), out.impl);
}

WaitResult Semaphore::Wait(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    SemaphoreState& s = *impl->state;
    if (TryTake(s, 0)) return WaitResult::kSignalled;
    if (timeoutMs == 0) return WaitResult::kTimedOut;
    posix::Deadline deadline(timeoutMs);
    // Registered from here on: every way out takes the registration back
    // exactly once, in the take's compare-and-swap or on the time-out.
    Word(s).fetch_add(kOneWaiter, std::memory_order_seq_cst);
    for (;;) {
        if (TryTake(s, 1)) return WaitResult::kSignalled;
        // Sleeps only while the count is still 0; a release between the
        // check and the sleep changes the word, and the kernel returns.
        if (!posix::FutexWaitUntil(CountWord(s), 0, deadline.At())) break;
    }
    // The deadline has passed. A unit released at that moment is taken by
    // this one last try, and then it is ours; else it stays in the count.
    if (TryTake(s, 1)) return WaitResult::kSignalled;
    Word(s).fetch_sub(kOneWaiter, std::memory_order_relaxed);
    return WaitResult::kTimedOut;
}

Status Semaphore::Release() {
    if (!impl) return Status::kInvalidArgument;
    SemaphoreState& s = *impl->state;
    uint32_t* futexWord = CountWord(s);
    // The maximum was checked when the object was opened; read once.
    uint64_t maximum = std::atomic_ref<uint32_t>(s.maximum).load(std::memory_order_relaxed);
    uint64_t v = Word(s).load(std::memory_order_relaxed);
    do {
        if ((v & kCountMask) >= maximum) return Status::kLimitReached;
    } while (!Word(s).compare_exchange_weak(v, v + 1, std::memory_order_seq_cst,
                                            std::memory_order_relaxed));
    // `v` is the word before the release: its waiter count decides, and the
    // page is not read again.
    if ((v >> 32) > 0) posix::FutexWake(futexWord, 1);
    return Status::kOk;
}

}  // namespace sessionlink::platform
