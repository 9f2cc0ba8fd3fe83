// Semaphores: count, maximum, time-outs, and waking across processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

namespace {

// One waiter and one releaser on a semaphore of their own, round after
// round: the waiter waits kWaitMs from a moment it publishes, and the
// releaser, spinning on the same clock, releases one unit near that
// deadline. Where exactly a release meets the waiter's time-out depends on
// the machine (timer slack, wake-up latency), so the releaser follows the
// edge: a release the wait took moves the next one later, one it missed
// moves it earlier, with a small spread around it. After each round the
// unit must be exactly where the waiter's result says: taken, or still in
// the count.
struct DeadlinePair {
    static constexpr int kRounds = 500;
    static constexpr uint32_t kWaitMs = 1;

    using Clock = std::chrono::steady_clock;
    Semaphore sem;
    // Of the current round, published through `started`: when the waiter
    // began, and whether its previous wait took the unit.
    Clock::time_point start;
    bool tookLast = false;
    std::atomic<int> started{-1};
    std::atomic<int> released{-1};
    std::atomic<bool> stuck{false};  // a wait for the other side ran out of time
    int releases = 0, taken = 0, lost = 0;
    // Spins until `done` holds, or gives up (setting `stuck`) after the
    // children's time-out. A wait for the other side yields as it goes (on
    // a busy machine that side needs the processor more than the spinner);
    // the spin to the moment of a release does not, to hit it closely.
    template <typename Done>
    bool SpinUntil(Done done, bool yield = true) {
        const auto limit = Clock::now() + std::chrono::milliseconds(kChildTimeoutMs);
        while (!done()) {
            if (stuck.load() || Clock::now() > limit) {
                stuck = true;
                return false;
            }
            if (yield) std::this_thread::yield();
        }
        return true;
    }
    static uint32_t Waiter(void* p) {
        auto& d = *static_cast<DeadlinePair*>(p);
        for (int r = 0; r < kRounds; ++r) {
            d.start = Clock::now();
            d.started.store(r, std::memory_order_release);
            WaitResult w = d.sem.Wait(kWaitMs);
            if (!d.SpinUntil([&] { return d.released.load(std::memory_order_acquire) == r; })) {
                return 1;
            }
            // The count holds this round's unit unless the wait took it.
            d.tookLast = w == WaitResult::kSignalled;
            if (d.tookLast) {
                ++d.taken;
            } else if (d.sem.Wait(0) != WaitResult::kSignalled) {
                ++d.lost;
            }
        }
        return 0;
    }
    static uint32_t Releaser(void* p) {
        auto& d = *static_cast<DeadlinePair*>(p);
        std::chrono::microseconds edge{0};  // after the deadline
        for (int r = 0; r < kRounds; ++r) {
            if (!d.SpinUntil([&] { return d.started.load(std::memory_order_acquire) == r; })) {
                return 1;
            }
            if (r > 0) edge += std::chrono::microseconds(d.tookLast ? 4 : -4);
            const auto spread = std::chrono::microseconds((r % 5 - 2) * 3);
            const auto at = d.start + std::chrono::milliseconds(kWaitMs) + edge + spread;
            if (!d.SpinUntil([&] { return Clock::now() >= at; }, false)) return 1;
            if (d.sem.Release() == Status::kOk) ++d.releases;
            d.released.store(r, std::memory_order_release);
        }
        return 0;
    }
};

}  // namespace

TEST(SemaphoreContract, AUnitReleasedAtAWaitersDeadlineIsTakenOnceOrStaysCounted) {
    constexpr int kPairs = 4;
    DeadlinePair pairs[kPairs];
    Thread threads[2 * kPairs];
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_EQ(Semaphore::Create(UniqueName("sem").c_str(), 0, 1000, pairs[i].sem), Status::kOk);
    }
    for (int i = 0; i < kPairs; ++i) {
        ASSERT_EQ(Thread::Start(&DeadlinePair::Waiter, &pairs[i], threads[2 * i]), Status::kOk);
        ASSERT_EQ(Thread::Start(&DeadlinePair::Releaser, &pairs[i], threads[2 * i + 1]),
                  Status::kOk);
    }
    for (Thread& t : threads) EXPECT_EQ(t.Join(), 0u);
    int releases = 0, taken = 0, lost = 0;
    for (DeadlinePair& d : pairs) {
        EXPECT_FALSE(d.stuck.load()) << "a side waited for the other in vain";
        releases += d.releases;
        taken += d.taken;
        lost += d.lost;
        EXPECT_EQ(d.sem.Wait(0), WaitResult::kTimedOut) << "no unit more than released";
    }
    EXPECT_EQ(releases, kPairs * DeadlinePair::kRounds);
    EXPECT_EQ(lost, 0) << "waits that timed out while the unit released at their deadline went; "
                       << taken << " of " << releases << " units were taken by their waiter";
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
