#include "manager/owner_wake.h"
#include "platform/wake_event.h"

namespace sessionlink {

struct OwnerWake::Impl {
    platform::WakeEvent event;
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
    impl->event.Signal();
}

void OwnerWake::Consume() {
    impl->event.Clear();
}

bool OwnerWake::Wait(int timeoutMs) {
    return impl->event.Wait(static_cast<uint32_t>(timeoutMs)) == platform::WaitResult::kSignalled;
}

// Only SessionManager::Dispatch runs the drain here, within a call whose hold
// on the handle defers the deletion already.
bool OwnerWake::HandOffDestroy() {
    return false;
}

int OwnerWake::Fd() const {
    return impl->event.Fd();
}

void* OwnerWake::Window() const {
    return nullptr;
}

}  // namespace sessionlink
