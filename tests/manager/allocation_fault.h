// Makes one chosen allocation fail: while an AllocationFault is armed, the
// nth allocation (operator new) made by the chosen thread throws
// std::bad_alloc, once. Tests run a code path with n = 1, 2, ... until the
// path completes without reaching an nth allocation, and so fail every
// allocation it makes, one at a time. Threads are named by the platform
// layer's id (platform::Thread::CurrentId, a worker's ThreadId), the same on
// both platforms.
#pragma once

#include <cstdint>

namespace sessionlink::testing {

class AllocationFault {
  public:
    AllocationFault(uint32_t thread, int nth);
    // Disarms; a fault that has not fired by then never will.
    ~AllocationFault();
    AllocationFault(const AllocationFault&) = delete;
    AllocationFault& operator=(const AllocationFault&) = delete;

    // Whether the nth allocation came and was failed.
    static bool Fired();
    // Called by operator new: true when this allocation is the one to fail.
    static bool ShouldFail();
};

}  // namespace sessionlink::testing
