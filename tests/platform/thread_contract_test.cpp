// Threads and the in-process locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "contract_support.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

using namespace sessionlink::platform;
using sessionlink::testing::kChildTimeoutMs;

namespace {

// A semaphore with count 0 and maximum 1 that holds a thread back until the test releases it. The
// thread works through a pointer to the Gate, so the Gate has to outlive the thread's use of it.
struct Gate {
    Semaphore go;
    std::atomic<uint32_t> seenId{0};
    Gate() { Semaphore::Create(nullptr, 0, 1, go); }
};

// Publishes its own id before it blocks, then turns the outcome of the wait into the exit code: 7
// when released, 8 for any other result, so a Join tells the two apart.
uint32_t WaitForGo(void* p) {
    auto* g = static_cast<Gate*>(p);
    g->seenId = Thread::CurrentId();
    return g->go.Wait(kChildTimeoutMs) == WaitResult::kSignalled ? 7 : 8;
}

}  // namespace

TEST(ThreadContract, StartWaitJoinAndTheExitCode) {
    Gate gate;
    Thread t;
    ASSERT_EQ(Thread::Start(&WaitForGo, &gate, t), Status::kOk);
    EXPECT_NE(t.Id(), 0u);
    // The thread is still blocked on the gate, so both waits must run out: 0 ms only polls, 20 ms
    // really sleeps.
    EXPECT_EQ(t.Wait(0), WaitResult::kTimedOut);
    EXPECT_EQ(t.Wait(20), WaitResult::kTimedOut);
    EXPECT_EQ(gate.go.Release(), Status::kOk);
    EXPECT_EQ(t.Wait(kChildTimeoutMs), WaitResult::kSignalled);
    EXPECT_EQ(t.Join(), 7u);
    EXPECT_EQ(t.Join(), 7u) << "again, at once";
    EXPECT_EQ(gate.seenId.load(), t.Id());
    EXPECT_NE(Thread::CurrentId(), t.Id());
}

TEST(ThreadContract, ClosingTheHandleLeavesTheThreadRunning) {
    Gate gate;
    Semaphore ended;
    ASSERT_EQ(Semaphore::Create(nullptr, 0, 1, ended), Status::kOk);
    // The thread reads this through a pointer into the test's frame. Once the handle is closed no
    // Join can hold that frame, so the wait on ended does it instead.
    struct Both {
        Gate* gate;
        Semaphore* ended;
    } both{&gate, &ended};
    auto body = [](void* p) -> uint32_t {
        auto* b = static_cast<Both*>(p);
        uint32_t r = WaitForGo(b->gate);
        b->ended->Release();
        return r;
    };
    {
        Thread t;
        ASSERT_EQ(Thread::Start(body, &both, t), Status::kOk);
        t.Close();
        EXPECT_FALSE(t.Valid());
    }
    // Released only after Close, so the body still had its wait to finish when the handle went.
    EXPECT_EQ(gate.go.Release(), Status::kOk);
    EXPECT_EQ(ended.Wait(kChildTimeoutMs), WaitResult::kSignalled) << "it ran on";
}

TEST(ThreadContract, InjectedRefusalStartsNothing) {
    std::atomic<int> ran{0};
    Thread t;
    {
        FaultScope refuse(FaultPoint::kThreadStart);
        auto body = [](void* p) -> uint32_t {
            ++*static_cast<std::atomic<int>*>(p);
            return 0;
        };
        EXPECT_EQ(Thread::Start(body, &ran, t), Status::kNoResources);
    }
    EXPECT_FALSE(t.Valid());
    EXPECT_EQ(t.Wait(0), WaitResult::kFailed);
    EXPECT_EQ(ran.load(), 0);
}

TEST(CriticalSectionContract, ReentrantForItsOwnerExclusiveForOthers) {
    CriticalSection cs;
    cs.Enter();
    cs.Enter();
    // A successful TryEnter counts as an entry too: the depth is now 3, which is why three Leaves
    // follow.
    EXPECT_TRUE(cs.TryEnter());
    // Leaves again on the thread that entered, so a successful try does not keep the section held.
    auto tryOther = [](void* p) -> uint32_t {
        auto* c = static_cast<CriticalSection*>(p);
        if (!c->TryEnter()) return 0;
        c->Leave();
        return 1;
    };
    Thread t;
    ASSERT_EQ(Thread::Start(tryOther, &cs, t), Status::kOk);
    EXPECT_EQ(t.Join(), 0u) << "held by this thread";
    cs.Leave();
    cs.Leave();
    cs.Leave();
    ASSERT_EQ(Thread::Start(tryOther, &cs, t), Status::kOk);
    EXPECT_EQ(t.Join(), 1u) << "free after one Leave per Enter";
}

namespace {

// Threads that each add to one plain counter under one ThreadMutex.
struct Counted {
    static constexpr int kThreads = 4;
    static constexpr int kAddsEach = 20000;
    ThreadMutex lock;
    int total SL_GUARDED_BY(lock) = 0;
};

uint32_t AddUnderLock(void* p) {
    auto* c = static_cast<Counted*>(p);
    for (int i = 0; i < Counted::kAddsEach; ++i) {
        ThreadMutexLock held(c->lock);
        ++c->total;
    }
    return 0;
}

struct Signal {
    ThreadMutex lock;
    std::condition_variable changed;
    bool set SL_GUARDED_BY(lock) = false;
};

uint32_t SetAndNotify(void* p) {
    auto* s = static_cast<Signal*>(p);
    Thread::Sleep(20);  // most likely after the waiter sleeps; either order must work
    {
        // Set under the lock, so the change cannot fall between the waiter's check of set and its
        // going to sleep, where the notification would be lost.
        ThreadMutexLock held(s->lock);
        s->set = true;
    }
    s->changed.notify_all();
    return 0;
}

}  // namespace

TEST(ThreadMutexContract, ExcludesTheOtherThreads) {
    Counted counted;
    Thread threads[Counted::kThreads];
    for (Thread& t : threads) ASSERT_EQ(Thread::Start(&AddUnderLock, &counted, t), Status::kOk);
    for (Thread& t : threads) ASSERT_EQ(t.Wait(kChildTimeoutMs), WaitResult::kSignalled);
    ThreadMutexLock held(counted.lock);
    // 4 threads times 20000 adds is 80000; two increments that overlapped could lose one and leave
    // less.
    EXPECT_EQ(counted.total, Counted::kThreads * Counted::kAddsEach);
}

// WaitUntil gives the lock up while it sleeps (the notifier takes it), holds
// it again when it returns, and says whether the deadline passed.
TEST(ThreadMutexContract, WaitUntilWakesOnANotificationAndReportsItsDeadline) {
    using Clock = std::chrono::steady_clock;
    Signal signal;
    {
        ThreadMutexLock held(signal.lock);
        const auto deadline = Clock::now() + std::chrono::milliseconds(30);
        // Bounded by the clock too: a WaitUntil that never says its deadline
        // passed must fail the test, not hang it.
        const auto giveUp = deadline + std::chrono::milliseconds(kChildTimeoutMs);
        bool woken = true;
        // A wake-up without a notification returns true and goes round again with the same fixed
        // deadline, so repeated wake-ups do not lengthen the wait.
        while (woken && !signal.set && Clock::now() < giveUp)
            woken = held.WaitUntil(signal.changed, deadline);
        EXPECT_FALSE(woken) << "nobody notified";
        EXPECT_GE(Clock::now(), deadline);
    }
    Thread notifier;
    ASSERT_EQ(Thread::Start(&SetAndNotify, &signal, notifier), Status::kOk);
    bool set = false;
    {
        ThreadMutexLock held(signal.lock);
        const auto deadline = Clock::now() + std::chrono::milliseconds(kChildTimeoutMs);
        // If the notifier has already been, set is true and no wait takes place.
        while (!signal.set && Clock::now() < deadline && held.WaitUntil(signal.changed, deadline)) {
        }
        // Copied while the lock is held; the block then ends and frees the lock before the
        // notifier is waited for.
        set = signal.set;
    }
    EXPECT_TRUE(set) << "the notification was missed, or the lock was not given up";
    EXPECT_EQ(notifier.Wait(kChildTimeoutMs), WaitResult::kSignalled);
}
