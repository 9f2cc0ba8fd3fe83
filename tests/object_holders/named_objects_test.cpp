#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "contract_support.h"
#include "object_holders/named_mutex.h"
#include "object_holders/named_semaphore.h"
#include "platform/platform.h"
#include "support/roles.h"

using sessionlink::MutexLock;
using sessionlink::NamedMutex;
using sessionlink::NamedSemaphore;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::kChildTimeoutMs;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleSetUpFailed;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::MakeSignal;
using sessionlink::testing::SignalParent;
using sessionlink::testing::SleepUntilKilled;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitForChild;
namespace platform = sessionlink::platform;
using platform::WaitResult;

namespace {

// Whether another thread can take the named mutex right now (and gives it
// back).
bool FreeForAnotherThread(const std::string& name) {
    bool taken = false;
    std::thread([&] {
        platform::Mutex m;
        if (platform::Mutex::Open(name.c_str(), m) != platform::Status::kOk) return;
        const WaitResult r = m.Lock(0);
        taken = r == WaitResult::kSignalled || r == WaitResult::kAbandoned;
        if (taken) m.Unlock();
    }).join();
    return taken;
}

}  // namespace

TEST(NamedObjects, HolderKeepsItsFirstHandle) {
    std::string name = UniqueName("mutex");
    NamedMutex m;
    ASSERT_TRUE(m.Create(name.c_str()));
    EXPECT_FALSE(m.Create(name.c_str()));
    EXPECT_FALSE(m.Open(name.c_str()));
    ASSERT_TRUE(m.Owned());
    {
        // Still the mutex of that name: locking it through the holder keeps
        // another thread out.
        MutexLock lock(m.Get(), 0);
        ASSERT_TRUE(lock.Held());
        EXPECT_FALSE(FreeForAnotherThread(name));
    }
    m.Close();
    EXPECT_FALSE(m.Owned());
    m.Close();  // closes nothing twice

    NamedSemaphore s;
    ASSERT_TRUE(s.Create(nullptr)) << "unnamed";
    EXPECT_FALSE(s.Create(nullptr));
    s.Close();
    EXPECT_FALSE(s.Owned());
}

TEST(NamedObjects, CreateSharesALiveObjectOfThatName) {
    const std::string mutexName = UniqueName("shared_mutex"), semName = UniqueName("shared_sem");
    NamedMutex first, second;
    ASSERT_TRUE(first.Create(mutexName.c_str()));
    ASSERT_TRUE(second.Create(mutexName.c_str())) << "an existing mutex is shared";
    {
        MutexLock lock(first.Get(), 0);
        ASSERT_TRUE(lock.Held());
        EXPECT_FALSE(FreeForAnotherThread(mutexName));
    }
    NamedSemaphore a, b;
    ASSERT_TRUE(a.Create(semName.c_str()));
    ASSERT_TRUE(a.Signal());
    ASSERT_TRUE(b.Create(semName.c_str())) << "an existing semaphore is shared";
    EXPECT_EQ(b.Wait(0), WaitResult::kSignalled) << "and keeps its count";
}

TEST(NamedObjects, OpenOfAnUnknownNameHoldsNothing) {
    std::string name = UniqueName("nobody");
    NamedMutex m;
    NamedSemaphore s;
    EXPECT_FALSE(m.Open(name.c_str()));
    EXPECT_FALSE(m.Owned());
    EXPECT_FALSE(s.Open(name.c_str()));
    EXPECT_FALSE(s.Owned());
    EXPECT_FALSE(s.Signal()) << "a holder of nothing signals nothing";
    EXPECT_EQ(s.Wait(0), WaitResult::kFailed);
}

// Each holder's Create and Open say why, in the platform's words: made,
// shared, not found, held by another kind, refused for its name, or refused
// because the holder holds one already.
TEST(NamedObjects, CreateAndOpenCarryThePlatformsReason) {
    using platform::Status;
    const std::string live = UniqueName("reason_live"), none = UniqueName("reason_none"),
                      sem = UniqueName("reason_sem"), tooLong(platform::kMaxNameLength + 1, 'n');
    NamedMutex liveMutex;
    NamedSemaphore liveSemaphore;
    ASSERT_TRUE(liveMutex.Create(live.c_str()));
    ASSERT_TRUE(liveSemaphore.Create(sem.c_str()));
    struct Case {
        const char* what;
        sessionlink::ObjectResult (*call)(const std::string& name);
        std::string name;
        Status expected;
        bool held;
    };
    const Case cases[] = {
        {"mutex Create, new", [](const std::string& n) { return NamedMutex().Create(n.c_str()); },
         UniqueName("reason_new"), Status::kOk, true},
        {"mutex Create, live", [](const std::string& n) { return NamedMutex().Create(n.c_str()); },
         live, Status::kAlreadyExists, true},
        {"mutex Open, live", [](const std::string& n) { return NamedMutex().Open(n.c_str()); },
         live, Status::kOk, true},
        {"mutex Open, none", [](const std::string& n) { return NamedMutex().Open(n.c_str()); },
         none, Status::kNotFound, false},
        {"mutex Create, a semaphore's name",
         [](const std::string& n) { return NamedMutex().Create(n.c_str()); }, sem,
         Status::kWrongKind, false},
        {"mutex Create, too long",
         [](const std::string& n) { return NamedMutex().Create(n.c_str()); }, tooLong,
         Status::kInvalidName, false},
        {"mutex Create, held already",
         [](const std::string& n) {
             NamedMutex m;
             if (!m.Create(nullptr)) return sessionlink::ObjectResult(Status::kFailed, false);
             return m.Create(n.c_str());
         },
         live, Status::kInvalidArgument, false},
        {"semaphore Create, live",
         [](const std::string& n) { return NamedSemaphore().Create(n.c_str()); }, sem,
         Status::kAlreadyExists, true},
        {"semaphore Open, none",
         [](const std::string& n) { return NamedSemaphore().Open(n.c_str()); }, none,
         Status::kNotFound, false},
        {"semaphore Open, a mutex's name",
         [](const std::string& n) { return NamedSemaphore().Open(n.c_str()); }, live,
         Status::kWrongKind, false},
        {"semaphore Open, held already",
         [](const std::string& n) {
             NamedSemaphore s;
             if (!s.Create(nullptr)) return sessionlink::ObjectResult(Status::kFailed, false);
             return s.Open(n.c_str());
         },
         sem, Status::kInvalidArgument, false},
    };
    for (const Case& c : cases) {
        const sessionlink::ObjectResult result = c.call(c.name);
        EXPECT_EQ(result.Why(), c.expected) << c.what;
        EXPECT_EQ(static_cast<bool>(result), c.held) << c.what;
    }
}

TEST(NamedObjects, SemaphoreStopsAtFive) {
    NamedSemaphore s;
    ASSERT_TRUE(s.Create(UniqueName("five").c_str()));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.Signal()) << i;
    EXPECT_FALSE(s.Signal()) << "the sixth release is refused";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.Wait(0), WaitResult::kSignalled) << i;
    EXPECT_EQ(s.Wait(50), WaitResult::kTimedOut);
    s.Close();
}

TEST(NamedObjects, CreateReportsASystemRefusal) {
    {
        platform::FaultScope refuse(platform::FaultPoint::kSemaphoreCreate);
        NamedSemaphore s;
        EXPECT_FALSE(s.Create(nullptr));
        EXPECT_FALSE(s.Owned());
    }
    {
        platform::FaultScope refuse(platform::FaultPoint::kMutexCreate);
        NamedMutex m;
        EXPECT_FALSE(m.Create(UniqueName("refused").c_str()));
        EXPECT_FALSE(m.Owned());
    }
}

TEST_ROLE(semaphore_signaller) {
    // args: semaphore name, count
    NamedSemaphore s;
    if (!s.Create(args[0].c_str())) return kRoleSetUpFailed;  // shares the parent's
    for (int i = 0; i < std::stoi(args[1]); ++i) s.Signal();
    s.Close();
    return kRoleOk;
}

TEST(NamedObjects, SemaphoreIsSharedByNameAcrossProcesses) {
    std::string name = UniqueName("shared_sem");
    NamedSemaphore s;
    ASSERT_TRUE(s.Create(name.c_str()));
    ChildProcess child("semaphore_signaller", {name, "2"});
    ASSERT_EQ(child.Wait(kChildTimeoutMs), 0u) << child.Output();
    EXPECT_EQ(s.Wait(1000), WaitResult::kSignalled);
    EXPECT_EQ(s.Wait(1000), WaitResult::kSignalled);
    EXPECT_EQ(s.Wait(0), WaitResult::kTimedOut);
    s.Close();
}

TEST_ROLE(mutex_holder) {
    // args: mutex name, signal raised once the mutex is held. Never releases
    // it: the test kills this process while it holds the mutex.
    NamedMutex m;
    if (!m.Open(args[0].c_str())) return kRoleSetUpFailed;
    if (m.Get().Lock(kChildTimeoutMs) != WaitResult::kSignalled) return kRoleStepFailed;
    if (!SignalParent(args[1])) return kRoleStepFailed;
    return SleepUntilKilled();
}

TEST(NamedObjects, MutexOfAKilledOwnerPassesToTheNextWaiterAsAbandoned) {
    std::string name = UniqueName("abandon"), heldName = UniqueName("held");
    platform::Semaphore held = MakeSignal(heldName);
    NamedMutex m;
    ASSERT_TRUE(m.Create(name.c_str()));
    ChildProcess child("mutex_holder", {name, heldName});
    ASSERT_TRUE(WaitForChild(held, child)) << child.Output();
    EXPECT_EQ(m.Get().Lock(0), WaitResult::kTimedOut);
    child.Kill();
    EXPECT_EQ(m.Get().Lock(kChildTimeoutMs), WaitResult::kAbandoned);
    EXPECT_TRUE(m.Get().Unlock());
    EXPECT_EQ(m.Get().Lock(0), WaitResult::kSignalled) << "an ordinary mutex again";
    EXPECT_TRUE(m.Get().Unlock());
    {
        MutexLock lock(m.Get(), 0);  // and MutexLock counts abandoned as taken
        EXPECT_TRUE(lock.Held());
    }
}

// A lock is held exactly when its Lock took the mutex, abandoned or not; one
// that was not got must not release an ownership this thread already holds
// through an outer lock, nor one another thread holds.
TEST(MutexLock, HoldsOnlyWhatItsLockTook) {
    const std::string name = UniqueName("lock");
    NamedMutex m;
    ASSERT_TRUE(m.Create(name.c_str()));
    {
        MutexLock lock(m.Get());
        EXPECT_TRUE(lock.Held());
        EXPECT_FALSE(FreeForAnotherThread(name));
    }
    EXPECT_TRUE(FreeForAnotherThread(name)) << "released when the lock went";

    NamedMutex none;  // holds no mutex: its Lock fails
    {
        MutexLock outer(m.Get());
        ASSERT_TRUE(outer.Held());
        {
            MutexLock failed(none.Get());
            EXPECT_FALSE(failed.Held()) << "a failed lock claims to hold";
        }
        EXPECT_FALSE(FreeForAnotherThread(name)) << "the failed lock released the outer one";
    }
    EXPECT_TRUE(FreeForAnotherThread(name));

    // Another thread holds it: a timed-out lock releases nothing of its.
    platform::Semaphore taken, done;
    ASSERT_EQ(platform::Semaphore::Create(nullptr, 0, 1, taken), platform::Status::kOk);
    ASSERT_EQ(platform::Semaphore::Create(nullptr, 0, 1, done), platform::Status::kOk);
    std::thread holder([&] {
        platform::Mutex other;
        if (platform::Mutex::Open(name.c_str(), other) != platform::Status::kOk) return;
        other.Lock(platform::kInfinite);
        taken.Release();
        done.Wait(kChildTimeoutMs);
        other.Unlock();
    });
    ASSERT_EQ(taken.Wait(kChildTimeoutMs), WaitResult::kSignalled);
    {
        MutexLock timedOut(m.Get(), 20);
        EXPECT_FALSE(timedOut.Held());
    }
    EXPECT_FALSE(FreeForAnotherThread(name)) << "the timed-out lock released the holder's";
    done.Release();
    holder.join();

    // A thread that ends holding it abandons it: the next lock has it.
    std::thread([&] { m.Get().Lock(0); }).join();
    {
        MutexLock abandoned(m.Get());
        EXPECT_TRUE(abandoned.Held());
        EXPECT_FALSE(FreeForAnotherThread(name));
    }
    EXPECT_TRUE(FreeForAnotherThread(name));
}
