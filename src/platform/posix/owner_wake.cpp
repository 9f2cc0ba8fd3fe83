#include "platform/owner_wake.h"

#include <atomic>
#include <cstdint>

#include "platform/wake_event.h"

namespace sessionlink::platform {

// `unread` spares the owner the read of the event when nothing was posted
// since its last Consume, so that an owner polling with a zero wait makes no
// system call then. Each Post adds one before its Signal adds one to the
// event's count, and Consume subtracts what its read took: `unread` is never
// below the event's count, so a set event is always read. (A Post between
// its add and its Signal costs one read that finds nothing.)
struct OwnerWake::Impl {
    WakeEvent event;
    std::atomic<uint64_t> unread{0};
};

// No message loop runs the owner's drain here: the hooks go unused.
Status OwnerWake::Create(OwnerWake& out, void*, const OwnerWakeHooks&) {
    out.Close();
    auto made = MakeImpl<Impl>();
    const Status status = WakeEvent::Create(made->event);
    if (status != Status::kOk) return status;
    out.impl = std::move(made);
    return Status::kOk;
}

void OwnerWake::Post() {
    if (!impl) return;
    impl->unread.fetch_add(1, std::memory_order_release);
    impl->event.Signal();
}

void OwnerWake::Consume() {
    if (!impl || impl->unread.load(std::memory_order_acquire) == 0) return;
    impl->unread.fetch_sub(impl->event.Clear(), std::memory_order_relaxed);
}

bool OwnerWake::Wait(int timeoutMs) {
    return impl && impl->event.Wait(static_cast<uint32_t>(timeoutMs)) == WaitResult::kSignalled;
}

// Only the owner's own call runs the drain here, and that call's hold on
// the handle defers the deletion already: the caller deletes.
bool OwnerWake::PostDestroy() {
    return false;
}

int OwnerWake::Fd() const {
    return impl ? impl->event.Fd() : -1;
}

void* OwnerWake::Window() const {
    return nullptr;
}

}  // namespace sessionlink::platform
