// Windows only: destruction and failed creation of a manager as its message
// window and the Win32 fault table show them (the portable lifecycle cases
// are in manager_lifecycle_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "manager/dest_liveness.h"
#include "manager/manager_test_util.h"
#include "manager/manager_test_win32.h"
#include "queue/queue_names.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/message_pump.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::ActiveMutexName;
using sessionlink::CheckDestActive;
using sessionlink::ExportedSession;
using sessionlink::kQueueMutexSuffix;
using sessionlink::kQueueSemaphoreSuffix;
using sessionlink::RecvQueueBaseName;
using sessionlink::Session;
using sessionlink::SessionManager;
using sessionlink::testing::AsManager;
using sessionlink::testing::AsSession;
using sessionlink::testing::DestroyManagerHandle;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::ManagerWindowsOfThisThread;
using sessionlink::testing::PollUntil;
using sessionlink::testing::PumpFor;
using sessionlink::testing::QueueMutexHolder;
using sessionlink::testing::QueueSectionIsFree;
using sessionlink::testing::Record;
using sessionlink::testing::RestoreRealCalls;
using sessionlink::testing::ThreadWatch;
using sessionlink::testing::TrackedSession;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WakeReceiveQueue;
using sessionlink::testing::Watchdog;
namespace platform = sessionlink::platform;

namespace {

bool MutexExists(const std::string& name) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (h != nullptr) CloseHandle(h);
    return h != nullptr;
}

bool SemaphoreExists(const std::string& name) {
    HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
    if (h != nullptr) CloseHandle(h);
    return h != nullptr;
}

}  // namespace

// Destroying a running manager: its workers end, its window goes, its
// sessions are unregistered (one the caller released is deleted), and its
// name is free for a new manager.
TEST(ManagerLifecycle, DestroyOfAStartedManagerStopsJoinsAndReleasesEverything) {
    const std::string name = UniqueName("destroy_started");
    const size_t windowsBefore = ManagerWindowsOfThisThread().size();
    void* handle = SessionManagerCreate();
    ASSERT_NE(handle, nullptr);
    SessionManager* manager = AsManager(handle);
    ASSERT_TRUE(SessionManagerStart(handle, name.c_str()));

    void* heldHandle = SessionCreate();
    Session* held = AsSession(heldHandle);
    ASSERT_TRUE(SessionManagerInitSession(handle, heldHandle, "held"));
    bool releasedDeleted = false;
    auto* released = new TrackedSession(&releasedDeleted);
    ASSERT_TRUE(manager->InitSession(released, "released"));
    released->Release();
    ASSERT_FALSE(releasedDeleted) << "the registration still holds it";

    // Work left in both lists: a notice nobody dispatches (no pump) and a
    // post the send thread may or may not have taken.
    Internals::QueueSendFailNotice(*manager, "held", "gone");
    tagSharePacketData record = Record(UniqueName("nobody"), "held");
    ASSERT_TRUE(SessionPostPacket(heldHandle, &record));

    ThreadWatch send(Internals::SendThread(*manager));
    ThreadWatch recv(Internals::RecvThread(*manager));
    ASSERT_TRUE(send.Opened() && recv.Opened());
    HWND window = static_cast<HWND>(Internals::MsgWindow(*manager));
    ASSERT_TRUE(IsWindow(window));
    {
        Watchdog dog("SessionManagerDestroy");
        DestroyManagerHandle(handle);
    }
    EXPECT_TRUE(send.EndedNow());
    EXPECT_TRUE(recv.EndedNow());
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(ManagerWindowsOfThisThread().size(), windowsBefore);

    EXPECT_FALSE(held->Registered());
    EXPECT_EQ(held->Manager(), nullptr);
    EXPECT_EQ(held->SessionName(), "");
    EXPECT_EQ(held->RefCount(), 1);
    EXPECT_TRUE(releasedDeleted);

    EXPECT_FALSE(CheckDestActive(name.c_str()));
    EXPECT_TRUE(QueueSectionIsFree(name));
    SessionManager again;
    EXPECT_TRUE(again.Start(name.c_str()));
    SessionDestroy(heldHandle);
}

TEST(ManagerLifecycle, DestroyOfANeverStartedManagerDoesNotWait) {
    const size_t windowsBefore = ManagerWindowsOfThisThread().size();
    void* handle = SessionManagerCreate();
    ASSERT_NE(handle, nullptr);
    SessionManager* manager = AsManager(handle);
    HWND window = static_cast<HWND>(Internals::MsgWindow(*manager));
    ASSERT_TRUE(IsWindow(window));
    // Nothing for destruction to wait for.
    ASSERT_FALSE(Internals::SendThread(*manager).ThreadStarted());
    ASSERT_FALSE(Internals::RecvThread(*manager).ThreadStarted());
    {
        Watchdog dog("SessionManagerDestroy");
        DestroyManagerHandle(handle);
    }
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(ManagerWindowsOfThisThread().size(), windowsBefore);
}

// A caller that stops but never waits: destruction must still join the
// workers before the storage goes. The receive thread is kept inside its
// drain (blocked on its queue's mutex, held by a helper) across Stop, so it
// cannot simply have ended by luck.
TEST(ManagerLifecycle, DestroyAfterStopWithoutWaitForEndJoinsTheWorkers) {
    const std::string name = UniqueName("destroy_stopped");
    auto* manager = new SessionManager;
    ASSERT_TRUE(manager->Start(name.c_str()));
    ThreadWatch send(Internals::SendThread(*manager));
    ThreadWatch recv(Internals::RecvThread(*manager));
    ASSERT_TRUE(send.Opened() && recv.Opened());

    QueueMutexHolder holder(name, 300);
    ASSERT_TRUE(holder.WaitHeld(kWaitMs));
    ASSERT_TRUE(holder.Ok());
    ASSERT_TRUE(WakeReceiveQueue(name));  // into the drain, onto the held mutex

    ASSERT_TRUE(manager->Stop());
    {
        Watchdog dog("destruction");
        manager->Destroy();
    }
    EXPECT_TRUE(send.EndedNow());
    EXPECT_TRUE(recv.EndedNow()) << "destruction returned while the receive thread still ran";
    EXPECT_TRUE(QueueSectionIsFree(name));
}

namespace {

std::atomic<int> gBeginCalls{0};
int gFailBeginAt = 0;

uintptr_t __cdecl FailNthBegin(void* security, unsigned stack, unsigned(__stdcall* entry)(void*),
                               void* arg, unsigned flags, unsigned* id) {
    if (++gBeginCalls == gFailBeginAt) return 0;
    return platform::RealCalls().beginThreadEx(security, stack, entry, arg, flags, id);
}

HWND WINAPI FailCreateWindow(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                             HINSTANCE, LPVOID) {
    return nullptr;
}

HANDLE WINAPI FailCreateSemaphore(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCSTR) {
    return nullptr;
}

}  // namespace

// The receive thread is started first, the send thread second; either one
// failing makes Start undo everything.
TEST(ManagerLifecycle, StartFailsAndUndoesEverythingWhenAWorkerCannotStart) {
    const struct {
        const char* label;
        int failAt;
    } cases[] = {{"receive thread (first)", 1}, {"send thread (second)", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = UniqueName("no_worker");
        auto manager = std::make_unique<SessionManager>();
        {
            RestoreRealCalls restore;
            gBeginCalls = 0;
            gFailBeginAt = c.failAt;
            platform::Calls().beginThreadEx = &FailNthBegin;
            Watchdog dog("Start");
            EXPECT_FALSE(manager->Start(name.c_str()));
        }
        EXPECT_FALSE(manager->Started());
        for (auto* worker : {&Internals::RecvThread(*manager), &Internals::SendThread(*manager)}) {
            if (worker->ThreadStarted()) {
                EXPECT_EQ(worker->Wait(0), platform::WaitResult::kSignalled)
                    << "the worker that did start has been joined";
            }
        }
        EXPECT_FALSE(CheckDestActive(name.c_str()));
        EXPECT_TRUE(QueueSectionIsFree(name));
        SessionManager other;
        EXPECT_TRUE(other.Start(name.c_str())) << "the name is free again";
        Watchdog dog("destruction");
        manager.reset();
    }
}

TEST(ManagerLifecycle, CreateReturnsNullWithoutAWindowOrASendSignal) {
    const struct {
        const char* label;
        void (*inject)();
    } cases[] = {
        {"no window", [] { platform::Calls().createWindowExW = &FailCreateWindow; }},
        {"no send signal", [] { platform::Calls().createSemaphoreA = &FailCreateSemaphore; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t windowsBefore = ManagerWindowsOfThisThread().size();
        {
            RestoreRealCalls restore;
            c.inject();
            EXPECT_EQ(SessionManagerCreate(), nullptr);
        }
        EXPECT_EQ(ManagerWindowsOfThisThread().size(), windowsBefore)
            << "a window made before the failure is not left behind";
        void* working = SessionManagerCreate();
        EXPECT_NE(working, nullptr) << "creation works again once the calls succeed";
        DestroyManagerHandle(working);
    }
}

// Fifty lives of one name, half of them ended by Stop and WaitForEnd and half
// by destruction alone, each with a session and a delivery to itself (which
// caches its own queue as a destination). After each one every named object
// of the manager must be gone, or the next Start under the name would fail.
TEST(ManagerLifecycle, ManyCyclesLeaveNoKernelObjectBehind) {
    const std::string name = UniqueName("cycles");
    const std::string base = RecvQueueBaseName(name);
    const size_t windowsBefore = ManagerWindowsOfThisThread().size();
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        void* handle = SessionManagerCreate();
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(SessionManagerStart(handle, name.c_str()));
        void* session = SessionCreate();
        ASSERT_TRUE(SessionManagerInitSession(handle, session, "s"));
        tagSharePacketData record = Record(name, "s");
        ASSERT_TRUE(SessionPostPacket(session, &record));
        SessionManager* manager = AsManager(handle);
        ASSERT_TRUE(PollUntil(
            [&] {
                return Internals::ReceiveDrains(*manager) >= 1 &&
                       Internals::DestQueueCount(*manager) == 1;
            },
            kWaitMs));
        {
            Watchdog dog("end of a cycle");
            if (i % 2 == 0) {
                ASSERT_TRUE(SessionManagerStop(handle));
                SessionManagerWaitForEnd(handle);
            }
            DestroyManagerHandle(handle);
        }
        SessionDestroy(session);
        PumpFor(0);  // drop wake messages for the gone window

        EXPECT_TRUE(QueueSectionIsFree(name));
        EXPECT_FALSE(MutexExists(ActiveMutexName(name)));
        EXPECT_FALSE(MutexExists(base + kQueueMutexSuffix));
        EXPECT_FALSE(SemaphoreExists(base + kQueueSemaphoreSuffix));
        if (HasFailure()) break;
    }
    EXPECT_EQ(ManagerWindowsOfThisThread().size(), windowsBefore);
}
