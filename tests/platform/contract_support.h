// What the platform contract suite shares between its files. The suite runs
// unchanged against both backends, so it reaches the system only through
// the platform layer and the build's child-process support.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "support/child_process.h"

namespace sessionlink::testing {

inline constexpr uint32_t kChildTimeoutMs = 20000;

// A semaphore through which a child tells the parent it reached its step.
platform::Semaphore MakeSignal(const std::string& name);
// The child's side: one release of the parent's signal.
bool SignalParent(const std::string& name);
// Waits up to timeoutMs for one release of `signal`, giving up as soon as
// the child has ended; true when the child signalled.
bool WaitForChild(platform::Semaphore& signal, ChildProcess& child,
                  uint32_t timeoutMs = kChildTimeoutMs);

// Milliseconds since `start` on a steady clock.
inline int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// A role's way to wait for the parent to kill it: it never returns in time.
int SleepUntilKilled();

}  // namespace sessionlink::testing
