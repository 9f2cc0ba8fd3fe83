/*
 * Lets a parent test and its child process agree that a step was reached, through a named
 * semaphore that the parent creates at 0 and the child opens and releases.
 */
#include "contract_support.h"

#include <gtest/gtest.h>

namespace sessionlink::testing {

using platform::Semaphore;
using platform::Status;
using platform::WaitResult;

Semaphore MakeSignal(const std::string& name) {
    Semaphore s;
    EXPECT_EQ(Semaphore::Create(name.c_str(), 0, 100, s), Status::kOk) << name;
    return s;
}

bool SignalParent(const std::string& name) {
    Semaphore s;
    return Semaphore::Open(name.c_str(), s) == Status::kOk && s.Release() == Status::kOk;
}

bool WaitForChild(Semaphore& signal, ChildProcess& child, uint32_t timeoutMs) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The short waits let the loop look at the child in between, so one that ended early does
        // not cost the whole time-out.
        if (signal.Wait(20) == WaitResult::kSignalled) return true;
        // The child may have signalled just before it ended.
        if (child.Wait(0) != ChildProcess::kNoExit) return signal.Wait(0) == WaitResult::kSignalled;
        if (MsSince(start) >= timeoutMs) return false;
    }
}

int SleepUntilKilled() {
    platform::Thread::Sleep(kChildTimeoutMs * 2);
    return 90;
}

}  // namespace sessionlink::testing
