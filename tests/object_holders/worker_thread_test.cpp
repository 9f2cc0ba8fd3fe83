#include "object_holders/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"

using sessionlink::WorkerThread;
namespace platform = sessionlink::platform;
using platform::WaitResult;

namespace {

constexpr uint32_t kTimeoutMs = 10000;

// Counts its runs and ends when released (or at once).
class CountingWorker : public WorkerThread {
  public:
    explicit CountingWorker(bool waitForRelease = false) : waitForRelease(waitForRelease) {
        platform::Semaphore::Create(nullptr, 0, 1, release);
    }
    std::atomic<int> runs{0};
    platform::Semaphore release;

  protected:
    uint32_t Run() override {
        ++runs;
        if (waitForRelease) release.Wait(kTimeoutMs);
        return 7;
    }

  private:
    bool waitForRelease;
};

}  // namespace

TEST(WorkerThread, StartsOnceRunsOnceAndJoins) {
    CountingWorker w(true);
    EXPECT_EQ(w.Join(), 0u) << "nothing to wait for before Start";
    EXPECT_EQ(w.Wait(0), WaitResult::kFailed) << "no thread to wait for";
    ASSERT_TRUE(w.Start());
    EXPECT_FALSE(w.Start());
    EXPECT_EQ(w.Wait(0), WaitResult::kTimedOut) << "runs until released";
    ASSERT_EQ(w.release.Release(), platform::Status::kOk);
    ASSERT_EQ(w.Wait(kTimeoutMs), WaitResult::kSignalled);
    EXPECT_EQ(w.Join(), 7u) << "Run's result";
    EXPECT_EQ(w.Join(), 7u) << "a second Join returns at once";
    EXPECT_EQ(w.runs.load(), 1);
    EXPECT_FALSE(w.ThreadRunning());
    EXPECT_NE(w.ThreadId(), 0u);
}

TEST(WorkerThread, StopRequestedBeforeStartIsForgotten) {
    CountingWorker w;
    w.RequestStop();
    ASSERT_TRUE(w.Start());
    ASSERT_EQ(w.Wait(kTimeoutMs), WaitResult::kSignalled);
    EXPECT_EQ(w.Join(), 7u);
    EXPECT_EQ(w.runs.load(), 1) << "Start clears an earlier request";
}

TEST(WorkerThread, FailedCreationLeavesItUnstarted) {
    CountingWorker w;
    {
        platform::FaultScope refuse(platform::FaultPoint::kThreadStart);
        EXPECT_FALSE(w.Start());
    }
    EXPECT_FALSE(w.ThreadStarted());
    EXPECT_EQ(w.Join(), 0u);
    EXPECT_EQ(w.runs.load(), 0);
}
