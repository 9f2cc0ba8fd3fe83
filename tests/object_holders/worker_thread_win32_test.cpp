// Windows only: the thread is made suspended through the Win32 fault table,
// so that a stop lands in the gap between Start returning and the thread's
// first step, which no portable call can hold open.
#include <gtest/gtest.h>

#include "object_holders/worker_thread.h"
#include "platform/win32_for_tests.h"

using sessionlink::WorkerThread;
namespace platform = sessionlink::platform;

namespace {

class Runner : public WorkerThread {
  public:
    int runs = 0;

  protected:
    uint32_t Run() override {
        ++runs;
        return 7;
    }
};

HANDLE gSuspended = nullptr;
uintptr_t __cdecl BeginSuspended(void* sec, unsigned stack, unsigned(__stdcall* entry)(void*),
                                 void* arg, unsigned flags, unsigned* id) {
    uintptr_t h =
        platform::RealCalls().beginThreadEx(sec, stack, entry, arg, flags | CREATE_SUSPENDED, id);
    gSuspended = reinterpret_cast<HANDLE>(h);
    return h;
}

}  // namespace

TEST(WorkerThread, StopRequestedBeforeTheFirstStepSkipsRun) {
    Runner w;
    platform::Calls().beginThreadEx = &BeginSuspended;
    const bool started = w.Start();
    platform::Calls().beginThreadEx = platform::RealCalls().beginThreadEx;
    ASSERT_TRUE(started);
    w.RequestStop();
    ResumeThread(gSuspended);
    ASSERT_EQ(w.Wait(10000), platform::WaitResult::kSignalled);
    EXPECT_EQ(w.Join(), 0u);
    EXPECT_EQ(w.runs, 0);
}
