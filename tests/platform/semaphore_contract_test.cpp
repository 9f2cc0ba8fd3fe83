// Semaphores: count, maximum, time-outs, and waking across processes.
#include <gtest/gtest.h>

#include "contract_support.h"
#include "support/roles.h"

using namespace sessionlink::platform;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::kChildTimeoutMs;
using sessionlink::testing::MsSince;
using sessionlink::testing::UniqueName;

TEST(SemaphoreContract, ReleaseAtTheMaximumFailsAndLeavesTheCount) {
    Semaphore s;
    ASSERT_EQ(Semaphore::Create(UniqueName("sem").c_str(), 0, 5, s), Status::kOk);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.Release(), Status::kOk) << i;
    EXPECT_EQ(s.Release(), Status::kLimitReached);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.Wait(0), WaitResult::kSignalled) << i;
    EXPECT_EQ(s.Wait(0), WaitResult::kTimedOut) << "five, not six";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Wait(30), WaitResult::kTimedOut);
    EXPECT_GE(MsSince(start) + 2, 30) << "not early";
}

TEST(SemaphoreContract, CreateKeepsTheCountOfALiveSemaphore) {
    std::string name = UniqueName("sem");
    Semaphore a, b, c;
    ASSERT_EQ(Semaphore::Create(name.c_str(), 2, 3, a), Status::kOk);
    ASSERT_EQ(Semaphore::Create(name.c_str(), 0, 9, b), Status::kAlreadyExists);
    ASSERT_EQ(Semaphore::Open(name.c_str(), c), Status::kOk);
    EXPECT_EQ(c.Release(), Status::kOk);
    EXPECT_EQ(b.Release(), Status::kLimitReached) << "its own maximum, 3";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Wait(0), WaitResult::kSignalled) << i;
    EXPECT_EQ(a.Wait(0), WaitResult::kTimedOut);
}

TEST(SemaphoreContract, ArgumentsAndNamesAreChecked) {
    std::string name = UniqueName("sem");
    Semaphore s;
    EXPECT_EQ(Semaphore::Create(name.c_str(), 1, 0, s), Status::kInvalidArgument);
    EXPECT_EQ(Semaphore::Create(name.c_str(), 6, 5, s), Status::kInvalidArgument);
    EXPECT_EQ(Semaphore::Open(name.c_str(), s), Status::kNotFound) << "nothing was made";
    EXPECT_EQ(Semaphore::Open(nullptr, s), Status::kInvalidName);
    EXPECT_EQ(s.Wait(0), WaitResult::kFailed);
    EXPECT_EQ(s.Release(), Status::kInvalidArgument);
}

TEST(SemaphoreContract, UnnamedSemaphoreWorksAndIsNobodyElses) {
    Semaphore s, t;
    ASSERT_EQ(Semaphore::Create(nullptr, 0, 5, s), Status::kOk);
    ASSERT_EQ(Semaphore::Create(nullptr, 0, 5, t), Status::kOk);
    EXPECT_EQ(s.Release(), Status::kOk);
    EXPECT_EQ(t.Wait(0), WaitResult::kTimedOut);
    EXPECT_EQ(s.Wait(0), WaitResult::kSignalled);
}

TEST_ROLE(release_after) {
    // args: semaphore name, delay in ms.
    Semaphore s;
    if (Semaphore::Open(args[0].c_str(), s) != Status::kOk) return 10;
    Thread::Sleep(static_cast<uint32_t>(std::stoul(args[1])));
    return s.Release() == Status::kOk ? 0 : 11;
}

TEST(SemaphoreContract, AReleaseInAnotherProcessWakesAWaiter) {
    std::string name = UniqueName("sem");
    Semaphore s;
    ASSERT_EQ(Semaphore::Create(name.c_str(), 0, 5, s), Status::kOk);
    ChildProcess child("release_after", {name, "50"});
    EXPECT_EQ(s.Wait(kChildTimeoutMs), WaitResult::kSignalled);
    EXPECT_EQ(child.Wait(kChildTimeoutMs), 0u) << child.Output();
    EXPECT_EQ(s.Wait(0), WaitResult::kTimedOut);
}

TEST(SemaphoreContract, InjectedRefusalFailsCleanly) {
    std::string name = UniqueName("sem");
    Semaphore s;
    {
        FaultScope refuse(FaultPoint::kSemaphoreCreate);
        EXPECT_EQ(Semaphore::Create(name.c_str(), 0, 5, s), Status::kNoResources);
        EXPECT_EQ(Semaphore::Create(nullptr, 0, 5, s), Status::kNoResources);
    }
    EXPECT_EQ(Semaphore::Open(name.c_str(), s), Status::kNotFound);
    EXPECT_EQ(Semaphore::Create(name.c_str(), 0, 5, s), Status::kOk);
}
