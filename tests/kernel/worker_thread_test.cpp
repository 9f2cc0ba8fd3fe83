#include "kernel/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>

using sessionlink::WorkerThread;
namespace platform = sessionlink::platform;

namespace {

constexpr DWORD kTimeoutMs = 10000;

// Counts its runs and ends when released (or at once).
class CountingWorker : public WorkerThread {
  public:
    explicit CountingWorker(bool waitForRelease = false) : waitForRelease(waitForRelease) {}
    ~CountingWorker() override { CloseHandle(release); }
    std::atomic<int> runs{0};
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);

  protected:
    uint32_t Run() override {
        ++runs;
        if (waitForRelease) WaitForSingleObject(release, kTimeoutMs);
        return 7;
    }

  private:
    bool waitForRelease;
};

// Thread creation that leaves the new thread suspended, so a test can act in
// the gap between Start returning and the thread's first step.
HANDLE gSuspended = nullptr;
uintptr_t __cdecl BeginSuspended(void* sec, unsigned stack, unsigned(__stdcall* entry)(void*),
                                 void* arg, unsigned flags, unsigned* id) {
    uintptr_t h =
        platform::RealCalls().beginThreadEx(sec, stack, entry, arg, flags | CREATE_SUSPENDED, id);
    gSuspended = reinterpret_cast<HANDLE>(h);
    return h;
}
uintptr_t __cdecl FailBegin(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned,
                            unsigned*) {
    return 0;
}

struct BeginThreadScope {
    explicit BeginThreadScope(decltype(platform::FaultableCalls::beginThreadEx) fn) {
        platform::Calls().beginThreadEx = fn;
    }
    ~BeginThreadScope() { platform::Calls().beginThreadEx = platform::RealCalls().beginThreadEx; }
};

}  // namespace

TEST(WorkerThread, StartsOnceRunsOnceAndJoins) {
    CountingWorker w(true);
    EXPECT_EQ(w.Join(), 0u) << "nothing to wait for before Start";
    ASSERT_TRUE(w.Start());
    EXPECT_FALSE(w.Start());
    SetEvent(w.release);
    ASSERT_EQ(WaitForSingleObject(w.ThreadHandle(), kTimeoutMs), WAIT_OBJECT_0);
    EXPECT_EQ(w.Join(), WAIT_OBJECT_0);
    EXPECT_EQ(w.Join(), WAIT_OBJECT_0) << "a second Join returns at once";
    DWORD code = 0;
    GetExitCodeThread(w.ThreadHandle(), &code);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(w.runs.load(), 1);
    EXPECT_FALSE(w.ThreadRunning());
}

TEST(WorkerThread, StopRequestedBeforeTheFirstStepSkipsRun) {
    CountingWorker w;
    {
        BeginThreadScope scope(&BeginSuspended);
        ASSERT_TRUE(w.Start());
    }
    w.RequestStop();
    ResumeThread(gSuspended);
    ASSERT_EQ(WaitForSingleObject(w.ThreadHandle(), kTimeoutMs), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(w.ThreadHandle(), &code);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(w.runs.load(), 0);
}

TEST(WorkerThread, FailedCreationLeavesItUnstarted) {
    CountingWorker w;
    {
        BeginThreadScope scope(&FailBegin);
        EXPECT_FALSE(w.Start());
    }
    EXPECT_FALSE(w.ThreadStarted());
    EXPECT_EQ(w.Join(), 0u);
}
