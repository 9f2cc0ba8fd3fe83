// Windows only: a send signal on which every wait fails outright (a
// section handle in the semaphore's place, through the Win32 fault table),
// and the thread's processor time, read by thread id.
#include <gtest/gtest.h>

#include <memory>

#include "manager/manager_test_util.h"
#include "manager/manager_test_win32.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::SessionManager;
using sessionlink::testing::RestoreRealCalls;
using sessionlink::testing::TurnsOf;
using sessionlink::testing::UniqueName;
using sessionlink::testing::Watchdog;
using sessionlink::testing::WorkerTurns;
namespace platform = sessionlink::platform;

namespace {

uint64_t ThreadCpuMs(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& f) {
        return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10000;
}

// Hands the manager, for its unnamed send signal, a handle on which every
// wait fails at once (a section cannot be waited on); named semaphores are
// made as usual.
HANDLE WINAPI UnwaitableSendSignal(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum,
                                   LPCSTR name) {
    if (name != nullptr) return platform::RealCalls().createSemaphoreA(sa, initial, maximum, name);
    return ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
}

}  // namespace

// The send thread's wait fails on every turn. It must pause between turns
// instead of burning a core until it is stopped, and still end on Stop.
TEST(WorkerLoop, AWaitThatAlwaysFailsDoesNotSpin) {
    std::unique_ptr<SessionManager> m;
    {
        RestoreRealCalls restore;
        platform::Calls().createSemaphoreA = &UnwaitableSendSignal;
        m = std::make_unique<SessionManager>();
    }
    ASSERT_TRUE(m->Constructed());
    ASSERT_EQ(Internals::SendSignal(*m).Wait(0), platform::WaitResult::kFailed) << "precondition";
    ASSERT_TRUE(m->Start(UniqueName("failing_wait").c_str()));

    HANDLE thread =
        OpenThread(THREAD_QUERY_INFORMATION, FALSE, Internals::SendThread(*m).ThreadId());
    ASSERT_NE(thread, nullptr);
    const uint64_t cpuBefore = ThreadCpuMs(thread);
    sessionlink::platform::Thread::Sleep(1000);
    const uint64_t cpuUsed = ThreadCpuMs(thread) - cpuBefore;
    CloseHandle(thread);
    EXPECT_LT(cpuUsed, 250u) << "the send thread spun on its failing wait";
    const WorkerTurns s = TurnsOf(*m);
    EXPECT_EQ(s.sendDrains, 0u);
    EXPECT_EQ(s.sweeps, 0u) << "a failed wait is not a time-out";

    Watchdog dog("Stop and WaitForEnd");
    ASSERT_TRUE(m->Stop());
    m->WaitForEnd();
    EXPECT_FALSE(Internals::SendThread(*m).ThreadRunning());
}
