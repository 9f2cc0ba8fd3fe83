// The posix backend's timed waits and a wall clock that is set while they
// wait. Every time-out must count on a clock nobody sets: a wait of 200 ms
// ends after 200 ms whether the wall clock is stepped back an hour (an
// administrator, NTP at boot) or forward.
//
// The step is played by this program's own clock_gettime, which the
// library's calls reach before the C library's: while a shift is set,
// CLOCK_REALTIME reads that much ahead of (or behind) the kernel's. A wait
// that reads the wall clock and hands the kernel an absolute wall-clock
// deadline then waits the shift longer (or shorter), exactly as if the
// clock had been stepped back (or forward) by the shift just after the
// read. Only this test program has the replacement.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "contract_support.h"

namespace {

std::atomic<int64_t> gWallShiftSeconds{0};

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* t) {
    // The system call itself: no C library entry that could lead back here.
    if (syscall(SYS_clock_gettime, clock, t) != 0) return -1;
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        t->tv_sec += static_cast<time_t>(gWallShiftSeconds.load(std::memory_order_relaxed));
    }
    return 0;
}

using namespace sessionlink::platform;
using sessionlink::testing::kChildTimeoutMs;
using sessionlink::testing::MsSince;
using sessionlink::testing::UniqueName;

namespace {

constexpr uint32_t kWaitMs = 200;
constexpr int64_t kHour = 3600;

// What every timed wait of the backend blocks on: a mutex this test's main
// thread holds, a semaphore at 0, an event never set, a thread that runs
// until told to stop.
struct Blockers {
    Mutex mutex;
    Semaphore semaphore;
    WakeEvent event;
    Semaphore stop;
    Thread running;

    static uint32_t RunUntilStopped(void* p) {
        return static_cast<Blockers*>(p)->stop.Wait(kChildTimeoutMs * 3) == WaitResult::kSignalled
                   ? 0
                   : 1;
    }
    // Ends every wait on them (the mutex: from the main thread, its owner).
    void Unblock() {
        mutex.Unlock();
        semaphore.Release();
        event.Signal();
        stop.Release();
    }
};

struct Case {
    const char* what;
    WaitResult (*wait)(Blockers& b, uint32_t ms);
};

const Case kCases[] = {
    {"Mutex::Lock", [](Blockers& b, uint32_t ms) { return b.mutex.Lock(ms); }},
    {"Semaphore::Wait", [](Blockers& b, uint32_t ms) { return b.semaphore.Wait(ms); }},
    {"WakeEvent::Wait", [](Blockers& b, uint32_t ms) { return b.event.Wait(ms); }},
    {"Thread::Wait", [](Blockers& b, uint32_t ms) { return b.running.Wait(ms); }},
};

struct Waiter {
    Blockers* blockers;
    const Case* c;
    WaitResult result = WaitResult::kFailed;
    int64_t waitedMs = -1;

    static uint32_t Run(void* p) {
        auto& w = *static_cast<Waiter*>(p);
        auto start = std::chrono::steady_clock::now();
        w.result = w.c->wait(*w.blockers, kWaitMs);
        w.waitedMs = MsSince(start);
        return 0;
    }
};

}  // namespace

TEST(PosixWallClock, TimedWaitsEndOnTimeWhenTheWallClockIsStepped) {
    Blockers b;
    ASSERT_EQ(Mutex::Create(UniqueName("mutex").c_str(), b.mutex), Status::kOk);
    ASSERT_EQ(Semaphore::Create(UniqueName("sem").c_str(), 0, 10, b.semaphore), Status::kOk);
    ASSERT_EQ(WakeEvent::Create(b.event), Status::kOk);
    ASSERT_EQ(Semaphore::Create(nullptr, 0, 10, b.stop), Status::kOk);
    ASSERT_EQ(Thread::Start(&Blockers::RunUntilStopped, &b, b.running), Status::kOk);
    ASSERT_EQ(b.mutex.Lock(0), WaitResult::kSignalled);

    const struct {
        const char* what;
        int64_t shiftSeconds;
    } steps[] = {{"stepped back an hour", kHour}, {"stepped forward an hour", -kHour}};
    bool stuck = false;
    for (const auto& step : steps) {
        for (const Case& c : kCases) {
            if (stuck) break;
            Waiter w{&b, &c};
            Thread t;
            gWallShiftSeconds = step.shiftSeconds;
            ASSERT_EQ(Thread::Start(&Waiter::Run, &w, t), Status::kOk);
            // Watched by polling with relative sleeps, which no wall clock
            // touches, rather than by another of the waits under test.
            auto start = std::chrono::steady_clock::now();
            while (t.Wait(0) != WaitResult::kSignalled && MsSince(start) < kChildTimeoutMs) {
                Thread::Sleep(5);
            }
            if (t.Wait(0) != WaitResult::kSignalled) {
                ADD_FAILURE() << c.what << " " << step.what << ": a wait of " << kWaitMs
                              << " ms has not returned after " << kChildTimeoutMs << " ms";
                stuck = true;
                b.Unblock();
            }
            t.Join();
            gWallShiftSeconds = 0;
            if (stuck) break;
            EXPECT_EQ(w.result, WaitResult::kTimedOut) << c.what << " " << step.what;
            EXPECT_GE(w.waitedMs + 2, static_cast<int64_t>(kWaitMs))
                << c.what << " " << step.what << ": not early";
        }
    }
    if (!stuck) b.Unblock();
    EXPECT_EQ(b.running.Join(), 0u);
}
