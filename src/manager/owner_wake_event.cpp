#include <atomic>
#include <cstdint>

#include "manager/owner_wake.h"
#include "platform/wake_event.h"

namespace sessionlink {

// `unread` spares the owner the read of the event when nothing was posted
// since its last Consume, so that an owner polling with Dispatch(m, 0) makes
// no system call then. Each Post adds one before its Signal adds one to the
// event's count, and Consume subtracts what its read took: `unread` is never
// below the event's count, so a set event is always read. (A Post between
// its add and its Signal costs one read that finds nothing.)
struct OwnerWake::Impl {
    platform::WakeEvent event;
    std::atomic<uint64_t> unread{0};
};

OwnerWake::OwnerWake(SessionManager*) : impl(std::make_unique<Impl>()) {
    platform::WakeEvent::Create(impl->event);
}

OwnerWake::~OwnerWake() = default;

bool OwnerWake::Valid() const {
    return impl->event.Valid();
}

void OwnerWake::Close() {
    impl->event.Close();
}

void OwnerWake::Post() {
    impl->unread.fetch_add(1, std::memory_order_release);
    impl->event.Signal();
}

void OwnerWake::Consume() {
    if (impl->unread.load(std::memory_order_acquire) == 0) return;
    impl->unread.fetch_sub(impl->event.Clear(), std::memory_order_relaxed);
}

bool OwnerWake::Wait(int timeoutMs) {
    return impl->event.Wait(static_cast<uint32_t>(timeoutMs)) == platform::WaitResult::kSignalled;
}

int OwnerWake::Fd() const {
    return impl->event.Fd();
}

void* OwnerWake::Window() const {
    return nullptr;
}

}  // namespace sessionlink
