#include "support/event.h"

#include "support/child_process.h"
#include "support/clock.h"

namespace sessionlink::testing {

using platform::Semaphore;
using platform::Status;
using platform::WaitResult;

Event::Event(const std::string& eventName) : name(eventName) {
    const Status made = Semaphore::Create(name.c_str(), 0, kObservers, semaphore);
    if (made != Status::kOk && made != Status::kAlreadyExists) semaphore.Close();
}

Event Event::Open(const std::string& eventName) {
    Event e;
    e.name = eventName;
    if (Semaphore::Open(eventName.c_str(), e.semaphore) != Status::kOk) e.semaphore.Close();
    return e;
}

void Event::Set() {
    // Up to the maximum, where kLimitReached says it is set; a later Set
    // stops at its first release.
    if (!Valid()) return;
    for (uint32_t i = 0; i < kObservers && semaphore.Release() == Status::kOk; ++i) {
    }
}

bool Event::Wait(uint32_t timeoutMs) {
    if (!Valid() || semaphore.Wait(timeoutMs) != WaitResult::kSignalled) return false;
    semaphore.Release();  // it stays set
    return true;
}

bool ChildProcess::WaitForSignalOrExit(Event& event, uint32_t timeoutMs) {
    if (!Started()) return event.IsSet();
    const uint64_t deadline = SteadyMs() + timeoutMs;
    for (;;) {
        if (event.Wait(20)) return true;
        // The child may have set it just before it ended.
        if (Wait(0) != kNoExit) return event.IsSet();
        if (SteadyMs() >= deadline) return false;
    }
}

}  // namespace sessionlink::testing
