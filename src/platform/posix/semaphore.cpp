#include "platform/semaphore.h"

#include <atomic>

#include "platform/posix/futex.h"
#include "platform/posix/object_file.h"

namespace sessionlink::platform {

using posix::ObjectFile;
using posix::ObjectHeader;
using posix::SemaphoreState;

// The count is a futex word in the object's header. Release adds one with a
// compare-and-swap and calls the kernel only when a waiter is registered;
// Wait takes one with a compare-and-swap and sleeps on the word only when
// the count is 0. A waiter killed while registered leaves `waiters` one too
// high: later releases then make a needless wake call, nothing worse.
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
    header.payload.semaphore.count = initial->count;
    header.payload.semaphore.waiters = 0;
    header.payload.semaphore.maximum = initial->maximum;
    return true;
}

std::atomic_ref<uint32_t> Word(uint32_t& w) {
    return std::atomic_ref<uint32_t>(w);
}

Status Adopt(Status s, std::shared_ptr<ObjectFile> file, std::unique_ptr<Semaphore::Impl>& impl) {
    if (file) {
        impl = std::make_unique<Semaphore::Impl>();
        impl->state = &file->Header().payload.semaphore;
        impl->file = std::move(file);
    }
    return s;
}

// Takes one from the count when it is above 0.
bool TryTake(SemaphoreState& s) {
    uint32_t count = Word(s.count).load(std::memory_order_relaxed);
    while (count > 0) {
        if (Word(s.count).compare_exchange_weak(count, count - 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Semaphore::Semaphore() = default;
Semaphore::~Semaphore() = default;
Semaphore::Semaphore(Semaphore&& other) noexcept = default;
Semaphore& Semaphore::operator=(Semaphore&& other) noexcept = default;

void Semaphore::Close() {
    impl.reset();
}

Status Semaphore::Create(const char* name, uint32_t initial, uint32_t maximum, Semaphore& out) {
    out.Close();
    if (maximum == 0 || initial > maximum || maximum > 0x7FFFFFFFu) {
        return Status::kInvalidArgument;
    }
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
    if (TryTake(s)) return WaitResult::kSignalled;
    if (timeoutMs == 0) return WaitResult::kTimedOut;
    posix::Deadline deadline(timeoutMs);
    Word(s.waiters).fetch_add(1, std::memory_order_seq_cst);
    WaitResult result = WaitResult::kTimedOut;
    for (;;) {
        if (TryTake(s)) {
            result = WaitResult::kSignalled;
            break;
        }
        // Sleeps only while the count is still 0; a release between the
        // check and the sleep changes the word, and the kernel returns.
        if (!posix::FutexWaitUntil(&s.count, 0, deadline.At())) {
            result = TryTake(s) ? WaitResult::kSignalled : WaitResult::kTimedOut;
            break;
        }
    }
    Word(s.waiters).fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

Status Semaphore::Release() {
    if (!impl) return Status::kInvalidArgument;
    SemaphoreState& s = *impl->state;
    // The maximum was checked when the object was opened; read once.
    uint32_t maximum = Word(s.maximum).load(std::memory_order_relaxed);
    uint32_t count = Word(s.count).load(std::memory_order_relaxed);
    do {
        if (count >= maximum) return Status::kLimitReached;
    } while (!Word(s.count).compare_exchange_weak(count, count + 1, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed));
    // Sequentially consistent with the waiter's registration: either it sees
    // the new count before sleeping, or we see it registered and wake it.
    if (Word(s.waiters).load(std::memory_order_seq_cst) > 0) posix::FutexWake(&s.count, 1);
    return Status::kOk;
}

}  // namespace sessionlink::platform
