// Mutexes: ownership, recursion, time-outs and abandonment.
#include <gtest/gtest.h>

#include <atomic>

#include "contract_support.h"
#include "support/roles.h"

using namespace sessionlink::platform;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::kChildTimeoutMs;
using sessionlink::testing::MakeSignal;
using sessionlink::testing::MsSince;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitForChild;

namespace {

// Runs fn on a thread of its own and returns its result; the wait for it
// has a time-out (0xFF when the thread did not end in time).
template <typename Fn>
uint32_t OnOtherThread(Fn fn, uint32_t timeoutMs = kChildTimeoutMs) {
    // Thread::Start takes a plain function and one pointer, so the callable travels in this struct
    // and Run calls it. The struct lives on this function's stack, which is why the thread must
    // have ended before the function returns.
    struct Call {
        Fn fn;
        static uint32_t Run(void* p) { return static_cast<Call*>(p)->fn(); }
    } call{fn};
    Thread t;
    if (Thread::Start(&Call::Run, &call, t) != Status::kOk) return 0xFE;
    if (t.Wait(timeoutMs) != WaitResult::kSignalled) {
        ADD_FAILURE() << "the other thread did not end in time";
        t.Join();  // it refers to `call`; its own waits are bounded
    }
    return t.Join();
}

}  // namespace

TEST(MutexContract, CreateOpenAndTheirRefusals) {
    std::string name = UniqueName("mutex");
    Mutex a, b, c;
    EXPECT_EQ(Mutex::Open(name.c_str(), a), Status::kNotFound);
    EXPECT_FALSE(a.Valid());
    ASSERT_EQ(Mutex::Create(name.c_str(), a), Status::kOk);
    EXPECT_EQ(Mutex::Create(name.c_str(), b), Status::kAlreadyExists);
    // A create that finds the mutex already there still fills the handle, so b can be used like
    // one from Open.
    EXPECT_TRUE(b.Valid());
    EXPECT_EQ(Mutex::Open(name.c_str(), c), Status::kOk);
    // Until here c held the mutex. The refused open empties it, so a caller must not count on the
    // earlier handle after a failure.
    EXPECT_EQ(Mutex::Open("", c), Status::kInvalidName);
    EXPECT_FALSE(c.Valid());
    EXPECT_EQ(c.Lock(0), WaitResult::kFailed) << "a handle that holds nothing";
    EXPECT_FALSE(c.Unlock());
}

TEST(MutexContract, OneHandleOrAnotherItIsOneMutex) {
    std::string name = UniqueName("mutex");
    Mutex a, b;
    ASSERT_EQ(Mutex::Create(name.c_str(), a), Status::kOk);
    ASSERT_EQ(Mutex::Open(name.c_str(), b), Status::kOk);
    ASSERT_EQ(a.Lock(kInfinite), WaitResult::kSignalled);
    // Tried from another thread because the owner may take the mutex again: on this thread
    // b.Lock(0) would not show whether a's lock counts for b.
    EXPECT_EQ(OnOtherThread([&] { return static_cast<uint32_t>(b.Lock(0)); }),
              static_cast<uint32_t>(WaitResult::kTimedOut));
    EXPECT_TRUE(a.Unlock());
    EXPECT_EQ(OnOtherThread([&] {
                  WaitResult r = b.Lock(0);
                  // Released on the thread that took it, since a thread that ends as the owner
                  // leaves the mutex abandoned.
                  if (r == WaitResult::kSignalled) b.Unlock();
                  return static_cast<uint32_t>(r);
              }),
              static_cast<uint32_t>(WaitResult::kSignalled));
}

TEST(MutexContract, RecursiveForItsOwnerAndOnlyItsOwnerReleases) {
    Mutex m;
    ASSERT_EQ(Mutex::Create(UniqueName("mutex").c_str(), m), Status::kOk);
    ASSERT_EQ(m.Lock(0), WaitResult::kSignalled);
    ASSERT_EQ(m.Lock(kInfinite), WaitResult::kSignalled) << "the owner takes it again";
    // Takes the mutex and lets it go at once, so that asking whether it is free does not change
    // the answer.
    auto other = [&] {
        WaitResult r = m.Lock(0);
        if (r == WaitResult::kSignalled) m.Unlock();
        return static_cast<uint32_t>(r);
    };
    EXPECT_EQ(OnOtherThread([&] { return static_cast<uint32_t>(m.Unlock()); }), 0u)
        << "another thread cannot release it";
    // Two locks need two unlocks: after this one the count is 1 and others still time out, after
    // the next it is 0, and a third is refused.
    EXPECT_TRUE(m.Unlock());
    EXPECT_EQ(OnOtherThread(other), static_cast<uint32_t>(WaitResult::kTimedOut))
        << "one Unlock per Lock";
    EXPECT_TRUE(m.Unlock());
    EXPECT_FALSE(m.Unlock()) << "not owned any more";
    EXPECT_EQ(OnOtherThread(other), static_cast<uint32_t>(WaitResult::kSignalled));
}

TEST(MutexContract, WaitsOfZeroAndOfSomeMillisecondsTimeOut) {
    Mutex m;
    // Create accepts a null name. The mutex is then reached through m alone, which the threads of
    // this process share.
    ASSERT_EQ(Mutex::Create(nullptr, m), Status::kOk);
    ASSERT_EQ(m.Lock(kInfinite), WaitResult::kSignalled);
    for (uint32_t ms : {0u, 30u}) {
        int64_t waited = 0;
        uint32_t r = OnOtherThread([&] {
            auto start = std::chrono::steady_clock::now();
            WaitResult w = m.Lock(ms);
            waited = MsSince(start);
            return static_cast<uint32_t>(w);
        });
        EXPECT_EQ(r, static_cast<uint32_t>(WaitResult::kTimedOut)) << ms;
        // Not early: a time-out that fires before its time is a fault.
        EXPECT_GE(waited + 2, static_cast<int64_t>(ms)) << ms;
    }
    EXPECT_TRUE(m.Unlock());
}

TEST(MutexContract, AThreadThatEndsOwningItAbandonsIt) {
    Mutex m;
    ASSERT_EQ(Mutex::Create(UniqueName("mutex").c_str(), m), Status::kOk);
    // The thread locks and ends without an unlock, which is what abandons the mutex.
    EXPECT_EQ(OnOtherThread([&] { return static_cast<uint32_t>(m.Lock(0)); }),
              static_cast<uint32_t>(WaitResult::kSignalled));
    // An abandoned result still makes the caller the owner, so the Unlock that follows succeeds
    // and is needed before others can take the mutex.
    EXPECT_EQ(m.Lock(kInfinite), WaitResult::kAbandoned);
    EXPECT_TRUE(m.Unlock());
    EXPECT_EQ(m.Lock(0), WaitResult::kSignalled) << "an ordinary mutex again";
    EXPECT_TRUE(m.Unlock());
}

TEST_ROLE(lock_and_stay) {
    // args: mutex name, signal name. Takes the mutex, says so, and waits to
    // be killed holding it.
    Mutex m;
    // Opens what the parent made. The parent's own handle keeps the mutex in being after this
    // process is killed, so that the abandonment can be seen.
    if (Mutex::Open(args[0].c_str(), m) != Status::kOk) return 10;
    if (m.Lock(kChildTimeoutMs) != WaitResult::kSignalled) return 11;
    if (!sessionlink::testing::SignalParent(args[1])) return 12;
    return sessionlink::testing::SleepUntilKilled();
}

TEST(MutexContract, AKilledOwnerEndsAnInfiniteWaitAsAbandoned) {
    std::string name = UniqueName("mutex"), signalName = UniqueName("signal");
    Semaphore signal = MakeSignal(signalName);
    Mutex m;
    ASSERT_EQ(Mutex::Create(name.c_str(), m), Status::kOk);
    ChildProcess child("lock_and_stay", {name, signalName});
    ASSERT_TRUE(WaitForChild(signal, child)) << child.Output();
    // Confirms that the child owns the mutex before the waiter is started.
    EXPECT_EQ(m.Lock(0), WaitResult::kTimedOut);

    struct Waiter {
        Mutex* m;
        // Stays at -1 until the wait has returned, and is atomic because the waiter's thread
        // writes it and the test's thread reads it.
        std::atomic<int> result{-1};
        static uint32_t Run(void* p) {
            auto* w = static_cast<Waiter*>(p);
            WaitResult r = w->m->Lock(kInfinite);
            w->result = static_cast<int>(r);
            // Both results mean that this thread now owns the mutex. Without the unlock its own
            // end would abandon the mutex again and spoil the last check.
            if (r == WaitResult::kSignalled || r == WaitResult::kAbandoned) w->m->Unlock();
            return 0;
        }
    } waiter{&m};
    Thread t;
    ASSERT_EQ(Thread::Start(&Waiter::Run, &waiter, t), Status::kOk);
    // A thread that is still running after 50 ms shows that the infinite wait has not returned
    // before the kill.
    EXPECT_EQ(t.Wait(50), WaitResult::kTimedOut) << "it waits while the owner lives";
    child.Kill();
    ASSERT_EQ(t.Wait(kChildTimeoutMs), WaitResult::kSignalled) << "the owner's death ends it";
    t.Join();
    EXPECT_EQ(waiter.result.load(), static_cast<int>(WaitResult::kAbandoned));
    EXPECT_EQ(m.Lock(0), WaitResult::kSignalled) << "an ordinary mutex again";
    EXPECT_TRUE(m.Unlock());
}

TEST(MutexContract, InjectedRefusalFailsCleanly) {
    std::string name = UniqueName("mutex");
    Mutex m;
    {
        // The refusal covers both a named and a null-named create and ends with the block, so the
        // calls after it reach the system again.
        FaultScope refuse(FaultPoint::kMutexCreate);
        EXPECT_EQ(Mutex::Create(name.c_str(), m), Status::kNoResources);
        EXPECT_EQ(Mutex::Create(nullptr, m), Status::kNoResources);
        EXPECT_FALSE(m.Valid());
    }
    EXPECT_EQ(Mutex::Open(name.c_str(), m), Status::kNotFound) << "nothing was left";
    // The same name and the same handle work once the refusal is over.
    EXPECT_EQ(Mutex::Create(name.c_str(), m), Status::kOk);
}
