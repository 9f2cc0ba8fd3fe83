// Threads and the in-process critical section.
#include <gtest/gtest.h>

#include <atomic>

#include "contract_support.h"
#include "platform/thread_annotations.h"

using namespace sessionlink::platform;
using sessionlink::testing::kChildTimeoutMs;

namespace {

struct Gate {
    Semaphore go;
    std::atomic<uint32_t> seenId{0};
    Gate() { Semaphore::Create(nullptr, 0, 1, go); }
};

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

// Re-entry is what this case checks, and the thread-safety analysis does not
// model it (it would see a lock taken twice): the entering and leaving are
// outside its view.
namespace {

bool EnterThrice(CriticalSection& cs) SL_NO_THREAD_SAFETY_ANALYSIS {
    cs.Enter();
    cs.Enter();
    return cs.TryEnter();
}

void LeaveThrice(CriticalSection& cs) SL_NO_THREAD_SAFETY_ANALYSIS {
    cs.Leave();
    cs.Leave();
    cs.Leave();
}

}  // namespace

TEST(CriticalSectionContract, ReentrantForItsOwnerExclusiveForOthers) {
    CriticalSection cs;
    EXPECT_TRUE(EnterThrice(cs));
    auto tryOther = [](void* p) -> uint32_t {
        auto* c = static_cast<CriticalSection*>(p);
        if (!c->TryEnter()) return 0;
        c->Leave();
        return 1;
    };
    Thread t;
    ASSERT_EQ(Thread::Start(tryOther, &cs, t), Status::kOk);
    EXPECT_EQ(t.Join(), 0u) << "held by this thread";
    LeaveThrice(cs);
    ASSERT_EQ(Thread::Start(tryOther, &cs, t), Status::kOk);
    EXPECT_EQ(t.Join(), 1u) << "free after one Leave per Enter";
}
