#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kernel/named_mutex.h"
#include "kernel/named_semaphore.h"
#include "support/child_process.h"
#include "support/roles.h"

using sessionlink::MutexLock;
using sessionlink::NamedMutex;
using sessionlink::NamedSemaphore;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleSetUpFailed;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::kRoleTimedOut;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitSignalled;
namespace platform = sessionlink::platform;

namespace {

constexpr uint32_t kChildTimeoutMs = 20000;

// Swaps one entry of the fault-injection table for the length of a scope.
template <typename Fn>
struct FaultScope {
    Fn& slot;
    Fn saved;
    FaultScope(Fn& slot, Fn replacement) : slot(slot), saved(slot) { slot = replacement; }
    ~FaultScope() { slot = saved; }
};

HANDLE WINAPI FailCreateSemaphore(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR) {
    return nullptr;
}

}  // namespace

TEST(NamedObjects, HolderKeepsItsFirstHandle) {
    std::string name = UniqueName("mutex");
    NamedMutex m;
    ASSERT_TRUE(m.Create(name.c_str()));
    HANDLE first = m.Handle();
    EXPECT_FALSE(m.Create(name.c_str()));
    EXPECT_FALSE(m.Open(name.c_str()));
    EXPECT_EQ(m.Handle(), first);
    m.Close();
    EXPECT_FALSE(m.Owned());
    m.Close();  // closes nothing twice

    NamedSemaphore s;
    ASSERT_TRUE(s.Create(nullptr)) << "unnamed";
    EXPECT_FALSE(s.Create(nullptr));
    s.Close();
    EXPECT_FALSE(s.Owned());
}

TEST(NamedObjects, OpenOfAnUnknownNameHoldsNothing) {
    std::string name = UniqueName("nobody");
    NamedMutex m;
    NamedSemaphore s;
    EXPECT_FALSE(m.Open(name.c_str()));
    EXPECT_FALSE(m.Owned());
    EXPECT_FALSE(s.Open(name.c_str()));
    EXPECT_FALSE(s.Owned());
}

TEST(NamedObjects, SemaphoreStopsAtFive) {
    NamedSemaphore s;
    ASSERT_TRUE(s.Create(UniqueName("five").c_str()));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.Signal()) << i;
    EXPECT_FALSE(s.Signal()) << "the sixth release is refused";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(WaitForSingleObject(s.Handle(), 0), WAIT_OBJECT_0) << i;
    EXPECT_EQ(WaitForSingleObject(s.Handle(), 50), static_cast<DWORD>(WAIT_TIMEOUT));
    s.Close();
}

TEST(NamedObjects, CreateReportsASystemRefusal) {
    FaultScope scope(platform::Calls().createSemaphoreA, &FailCreateSemaphore);
    NamedSemaphore s;
    EXPECT_FALSE(s.Create(nullptr));
    EXPECT_FALSE(s.Owned());
}

// Child side of the sharing test below. Its Close does not lose the signals, because the parent
// still holds the semaphore and its count.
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
    EXPECT_TRUE(WaitSignalled(s.Handle(), 1000));
    EXPECT_TRUE(WaitSignalled(s.Handle(), 1000));
    EXPECT_EQ(WaitForSingleObject(s.Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    s.Close();
}

TEST_ROLE(mutex_holder) {
    // args: mutex name, event set once the mutex is held. Never releases it:
    // the test kills this process while it holds the mutex.
    NamedMutex m;
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
    if (!m.Open(args[0].c_str()) || held == nullptr) return kRoleSetUpFailed;
    if (WaitForSingleObject(m.Handle(), kChildTimeoutMs) != WAIT_OBJECT_0) return kRoleStepFailed;
    SetEvent(held);
    Sleep(kChildTimeoutMs);
    return kRoleTimedOut;  // never killed
}

TEST(NamedObjects, MutexOfAKilledOwnerPassesToTheNextWaiterAsAbandoned) {
    std::string name = UniqueName("abandon"), heldName = UniqueName("held");
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, heldName.c_str());
    NamedMutex m;
    ASSERT_TRUE(m.Create(name.c_str()));
    ChildProcess child("mutex_holder", {name, heldName});
    ASSERT_TRUE(WaitSignalled(held, kChildTimeoutMs)) << child.Output();
    EXPECT_EQ(WaitForSingleObject(m.Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    child.Kill();
    EXPECT_EQ(WaitForSingleObject(m.Handle(), kChildTimeoutMs), static_cast<DWORD>(WAIT_ABANDONED));
    ReleaseMutex(m.Handle());
    EXPECT_EQ(WaitForSingleObject(m.Handle(), 0), WAIT_OBJECT_0) << "an ordinary mutex again";
    ReleaseMutex(m.Handle());
    m.Close();
    CloseHandle(held);
}

namespace {

// Whether another thread can take the mutex right now (and gives it back).
bool FreeForAnotherThread(const std::string& name) {
    bool taken = false;
    std::thread([&] {
        HANDLE h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
        if (h == nullptr) return;
        const DWORD r = WaitForSingleObject(h, 0);
        taken = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
        if (taken) ReleaseMutex(h);
        CloseHandle(h);
    }).join();
    return taken;
}

}  // namespace

// A lock is held exactly when its wait took the mutex, abandoned or not; one
// whose wait failed must not release the ownership this thread already holds
// through an outer lock. The failing wait is on a second handle to the same
// mutex that may release it but not wait on it.
TEST(MutexLock, HoldsOnlyWhatItsWaitTook) {
    const std::string name = UniqueName("lock");
    NamedMutex m;
    ASSERT_TRUE(m.Create(name.c_str()));
    {
        MutexLock lock(m.Handle());
        EXPECT_TRUE(lock.Held());
        EXPECT_FALSE(FreeForAnotherThread(name));
    }
    EXPECT_TRUE(FreeForAnotherThread(name)) << "released when the lock went";

    HANDLE releaseOnly = OpenMutexA(MUTEX_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(releaseOnly, nullptr);
    {
        MutexLock outer(m.Handle());
        ASSERT_TRUE(outer.Held());
        {
            MutexLock failed(releaseOnly);
            EXPECT_FALSE(failed.Held()) << "a wait without the right to wait took the lock";
        }
        EXPECT_FALSE(FreeForAnotherThread(name)) << "the failed lock released the outer one";
    }
    EXPECT_TRUE(FreeForAnotherThread(name));
    CloseHandle(releaseOnly);

    {
        MutexLock failed(nullptr);  // no handle at all
        EXPECT_FALSE(failed.Held());
    }

    // A thread that ends holding it abandons it: the next lock has it.
    std::thread([&] { WaitForSingleObject(m.Handle(), 0); }).join();
    {
        MutexLock abandoned(m.Handle());
        EXPECT_TRUE(abandoned.Held());
        EXPECT_FALSE(FreeForAnotherThread(name));
    }
    EXPECT_TRUE(FreeForAnotherThread(name));
}
