#include "manager/allocation_fault.h"

#include <atomic>

#include "platform/thread.h"

namespace sessionlink::testing {

namespace {

// 0 while disarmed (no thread has id 0). Only the target thread counts down.
std::atomic<uint32_t> target{0};
std::atomic<int> remaining{0};
std::atomic<bool> fired{false};

}  // namespace

AllocationFault::AllocationFault(uint32_t thread, int nth) {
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
    // Every allocation of the process passes here: the id is asked for only
    // while armed.
    const uint32_t thread = target.load(std::memory_order_relaxed);
    if (thread == 0 || thread != platform::Thread::CurrentId()) return false;
    if (remaining.fetch_sub(1) != 1) return false;
    target = 0;
    fired = true;
    return true;
}

}  // namespace sessionlink::testing
