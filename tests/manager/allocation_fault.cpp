#include "manager/allocation_fault.h"

#include <atomic>

namespace sessionlink::testing {

namespace {

// 0 while disarmed. Only the target thread counts down.
std::atomic<DWORD> target{0};
std::atomic<int> remaining{0};
std::atomic<bool> fired{false};

}  // namespace

AllocationFault::AllocationFault(DWORD thread, int nth) {
    fired = false;
    remaining = nth;
    target = thread;
}

AllocationFault::~AllocationFault() {
    target = 0;
}

bool AllocationFault::Fired() {
    return fired.load();
}

bool AllocationFault::ShouldFail() {
    const DWORD thread = target.load(std::memory_order_relaxed);
    if (thread == 0 || thread != GetCurrentThreadId()) return false;
    if (remaining.fetch_sub(1) != 1) return false;
    target = 0;
    fired = true;
    return true;
}

}  // namespace sessionlink::testing
