// The process's spin budget as a caller sets it with SessionLinkSetSpinBudget:
// the waiting send worker follows it from its next wait on. And the adaptive
// budget's own rules, on a SpinBudget fed chosen wake samples and arrivals.
#include "manager/spin_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "manager/manager_test_util.h"
#include "platform/processor_load.h"
#include "platform/usable_processors.h"
#include "support/clock.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::SessionManager;
using sessionlink::SpinBudget;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::NowMs;
using sessionlink::testing::PostToNobody;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitUntil;

namespace {

// Puts back the budget the test found.
class BudgetScope {
  public:
    BudgetScope() : before(SessionLinkSetSpinBudget(-1)) {}
    ~BudgetScope() { SessionLinkSetSpinBudget(before); }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

  private:
    int before;
};

constexpr uint64_t kUs = 1000;

// One wake sample: the waiter set out to sleep at `slept`, its waker posted
// `postedAfter` later and the waiter ran `wake` after that.
void Sample(uint64_t slept, uint64_t postedAfter, uint64_t wake) {
    SpinBudget::NoteWake(slept + postedAfter, slept, slept + postedAfter + wake);
}

// Fills the process's samples with wakes of 40 us.
void WakesOf40Us() {
    for (uint64_t i = 0; i < 15; ++i) Sample(1'000'000'000 + i * 1000 * kUs, 100 * kUs, 40 * kUs);
}

}  // namespace

// A wake costs what a waiter that surely slept took to run after its post.
// A post that came before the waiter set out to sleep, or within a few
// microseconds after (it may have beaten the waiter into the kernel: in a
// stream, posts come every microsecond), is no wake and must not make the
// cost look cheap; a minority of cheap or dear real wakes moves the median
// by no more than a place.
TEST(AdaptiveSpin, TheWakeCostIsTheMedianOfWakesThatFoundTheWaiterAsleep) {
    WakesOf40Us();
    ASSERT_EQ(SpinBudget::WakeCostNs(), 40 * kUs);
    struct Case {
        const char* what;
        uint64_t postedAfter;  // 0 with postedBefore: the post came first
        bool postedBefore;
        uint64_t wake;
        int count;
        uint64_t costAfter;
    };
    const Case cases[] = {
        {"posts before the sleep", 0, true, 500, 15, 40 * kUs},
        {"posts a microsecond into the sleep", kUs, false, 500, 15, 40 * kUs},
        {"seven cheap real wakes", 100 * kUs, false, kUs, 7, 40 * kUs},
        {"seven dear ones", 100 * kUs, false, 5000 * kUs, 7, 40 * kUs},
    };
    uint64_t at = 2'000'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WakesOf40Us();
        for (int i = 0; i < c.count; ++i, at += 1000 * kUs) {
            if (c.postedBefore)
                SpinBudget::NoteWake(at - 10 * kUs, at, at + c.wake);
            else
                Sample(at, c.postedAfter, c.wake);
        }
        EXPECT_EQ(SpinBudget::WakeCostNs(), c.costAfter);
    }
    // The dear wake (the fifth above the rest) is what the ceiling outlasts.
    WakesOf40Us();
    for (int i = 0; i < 4; ++i, at += 1000 * kUs) Sample(at, 100 * kUs, 900 * kUs);
    EXPECT_EQ(SpinBudget::WakeCostNs(), 40 * kUs);
    EXPECT_EQ(SpinBudget::DearWakeCostNs(), 900 * kUs);
}

// The adaptive budget never falls below one wake once one is measured (a spin
// that long costs at most the sleep it may spare); a wait that ended idle
// spins no more until work comes. One spin that did not pay costs nothing
// more; each that follows without a spin that paid doubles the waits that
// then sleep at once (1, 2, 4 ...), and one that pays ends that.
TEST(AdaptiveSpin, ABudgetHoldsOneWakeAndOnlyRepeatedMissesSleepAtOnce) {
    BudgetScope scope;
    SessionLinkSetSpinBudget(-1);
    // The rules alone, whatever else runs on the machine.
    const bool followed = SpinBudget::FollowMachineLoad(false);
    const bool preemptions = SpinBudget::FollowPreemptions(false);
    const unsigned assumed = SpinBudget::AssumeUsableProcessors(64);
    WakesOf40Us();
    SpinBudget b;
    EXPECT_EQ(b.BudgetNs(), 40 * kUs) << "a fresh waiter";
    b.NoteArrival(SpinBudget::NowNs() - kUs, true);
    EXPECT_EQ(b.BudgetNs(), 40 * kUs) << "after a short hand-off";
    b.NoteIdle();
    EXPECT_EQ(b.BudgetNs(), 0u) << "after a wait that ended idle";
    b.NoteArrival(SpinBudget::NowNs() - kUs, false);
    ASSERT_EQ(b.BudgetNs(), 40 * kUs);

    // A miss: the whole budget spun, then a sleep ended with work.
    auto miss = [&b] {
        const uint64_t start = SpinBudget::NowNs();
        EXPECT_FALSE(b.Spin([] { return false; }));
        b.NoteArrival(start, false);
    };
    // A wait that slept at once (cooling down) and ended with work.
    auto sleptAtOnce = [&b] {
        EXPECT_EQ(b.BudgetNs(), 0u);
        EXPECT_FALSE(b.Spin([] { return false; }));
        b.NoteArrival(SpinBudget::NowNs(), false);
    };
    miss();
    EXPECT_GT(b.BudgetNs(), 0u) << "one miss";
    for (int sleeps : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(sleeps) + " waits sleep at once");
        miss();
        for (int i = 0; i < sleeps; ++i) sleptAtOnce();
        EXPECT_GT(b.BudgetNs(), 0u);
    }
    EXPECT_TRUE(b.Spin([] { return true; }));
    b.NoteArrival(SpinBudget::NowNs(), true);
    miss();
    EXPECT_GT(b.BudgetNs(), 0u) << "a miss after a spin that paid";
    SpinBudget::AssumeUsableProcessors(assumed);
    SpinBudget::FollowPreemptions(preemptions);
    SpinBudget::FollowMachineLoad(followed);
}

// A spinning thread holds a processor, so the process's spinners together
// leave at least one of the processors it can use to the thread with work
// (a thread of its own or its peer's): with one usable processor nothing
// spins; with two, one thread at a time. A waiter that finds its share
// taken sleeps at once. The first spinner is held in its spin (a budget of
// 108 ms) while a second waiter tries (9 ms).
TEST(AdaptiveSpin, SpinnersLeaveOneUsableProcessorToTheThreadWithWork) {
    BudgetScope scope;
    SessionLinkSetSpinBudget(-1);
    const bool followed = SpinBudget::FollowMachineLoad(false);
    const bool preemptions = SpinBudget::FollowPreemptions(false);
    for (uint64_t i = 0; i < 15; ++i)
        Sample(3'000'000'000 + i * 100'000 * kUs, 100 * kUs, 9000 * kUs);
    ASSERT_EQ(SpinBudget::WakeCostNs(), 9000 * kUs);
    struct Case {
        unsigned usable;
        bool firstSpins;
        bool secondSpinsBeside;
    };
    const Case cases[] = {{1, false, false}, {2, true, false}, {3, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("usable processors " + std::to_string(c.usable));
        const unsigned assumed = SpinBudget::AssumeUsableProcessors(c.usable);
        std::atomic<bool> inSpin{false};
        std::atomic<bool> release{false};
        std::atomic<bool> firstCaught{false};
        std::thread first([&] {
            SpinBudget b;
            // A budget of 108 ms (twice a hand-off of 54 ms; the ceiling is
            // twelve dear wakes), which outlasts the second waiter's 9 ms.
            b.NoteArrival(SpinBudget::NowNs() - 54'000 * kUs, true);
            firstCaught = b.Spin([&] {
                inSpin = true;
                return release.load();
            });
            inSpin = true;  // also when it did not spin at all
        });
        ASSERT_TRUE(WaitUntil([&] { return inSpin.load(); }, kWaitMs));
        SpinBudget second;
        const uint64_t start = SpinBudget::NowNs();
        second.Spin([] { return false; });
        const bool secondSpun = SpinBudget::NowNs() - start >= 1000 * kUs;
        release = true;
        first.join();
        EXPECT_EQ(firstCaught.load(), c.firstSpins);
        // A first spin that did not happen leaves the whole share free.
        EXPECT_EQ(secondSpun, c.firstSpins ? c.secondSpinsBeside : c.usable > 1);
        SpinBudget::AssumeUsableProcessors(assumed);
    }
    SpinBudget::FollowPreemptions(preemptions);
    SpinBudget::FollowMachineLoad(followed);
}

// The processors a process can use: its affinity mask's, fewer under its
// control group's CPU quota (whole processors, rounded down, at least one).
TEST(UsableProcessors, TheQuotaTextsGiveWholeProcessors) {
    using sessionlink::platform::ProcessorsOfCfsQuota;
    using sessionlink::platform::ProcessorsOfCpuMax;
    struct MaxCase {
        const char* text;
        unsigned processors;  // 0: no limit
    };
    const MaxCase maxCases[] = {
        {"max 100000\n", 0},
        {"200000 100000\n", 2},
        {"150000 100000\n", 1},
        {"50000 100000\n", 1},
        {"400000 50000", 8},
        {"", 0},
        {"max", 0},
        {"100000 0\n", 0},
        {"12x 100000\n", 0},
        {"-5 100000\n", 0},
    };
    for (const MaxCase& c : maxCases) {
        SCOPED_TRACE(std::string("cpu.max \"") + c.text + "\"");
        EXPECT_EQ(ProcessorsOfCpuMax(c.text), c.processors);
    }
    struct CfsCase {
        const char* quota;
        const char* period;
        unsigned processors;
    };
    const CfsCase cfsCases[] = {
        {"-1\n", "100000\n", 0}, {"400000\n", "100000\n", 4}, {"50000\n", "100000\n", 1},
        {"250000", "100000", 2}, {"", "100000\n", 0},         {"100000\n", "", 0},
    };
    for (const CfsCase& c : cfsCases) {
        SCOPED_TRACE(std::string("cfs quota \"") + c.quota + "\" period \"" + c.period + "\"");
        EXPECT_EQ(ProcessorsOfCfsQuota(c.quota, c.period), c.processors);
    }
    struct UsableCase {
        unsigned affinity, quota, usable;
    };
    const UsableCase usableCases[] = {{2, 0, 2}, {8, 2, 2}, {2, 8, 2},
                                      {1, 0, 1}, {0, 0, 1}, {4, 1, 1}};
    for (const UsableCase& c : usableCases) {
        SCOPED_TRACE("affinity " + std::to_string(c.affinity) + ", quota " +
                     std::to_string(c.quota));
        EXPECT_EQ(sessionlink::platform::UsableOf(c.affinity, c.quota), c.usable);
    }
}

// The process's cgroup path, in the unified hierarchy or in the v1 one that
// holds the cpu controller (not cpuacct alone, not a named hierarchy).
TEST(UsableProcessors, TheCgroupPathIsTakenFromTheHierarchyThatLimitsTheProcessor) {
    struct Case {
        const char* what;
        const char* text;
        bool unified;
        const char* path;
    };
    const char* hybrid =
        "12:pids:/user.slice\n"
        "5:cpuacct:/elsewhere\n"
        "4:cpu,cpuacct:/docker/abc\n"
        "1:name=systemd:/user.slice/session-2.scope\n"
        "0::/user.slice/session-2.scope\n";
    const Case cases[] = {
        {"unified only", "0::/user.slice/app.scope\n", true, "/user.slice/app.scope"},
        {"unified root in a namespace", "0::/\n", true, "/"},
        {"unified without a newline", "0::/a", true, "/a"},
        {"v1 cpu of a hybrid", hybrid, false, "/docker/abc"},
        {"unified of a hybrid", hybrid, true, "/user.slice/session-2.scope"},
        {"v1 cpu alone", "3:cpu:/x\n", false, "/x"},
        {"no v1 cpu", "5:cpuacct:/y\n2:cpuset:/z\n", false, ""},
        {"no unified line", "4:cpu,cpuacct:/docker/abc\n", true, ""},
        {"garbage", "no colons here\n::\n7:cpu\n", false, ""},
        {"empty", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::string(sessionlink::platform::CgroupPathOf(c.text, c.unified)), c.path);
    }
}

// With more threads ready to run than processors, a waiter does not spin:
// busy threads play the rest of a loaded machine. (Seen within 2 s: the load
// is looked at every 50 ms, and the kernel counts the busy threads once they
// run.)
TEST(AdaptiveSpin, NothingSpinsWhileEveryProcessorIsBusy) {
    if (!sessionlink::platform::kProcessorLoadKnown)
        GTEST_SKIP() << "the system does not tell its load here";
    BudgetScope scope;
    SessionLinkSetSpinBudget(-1);
    WakesOf40Us();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < processors + 2; ++i)
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    SpinBudget b;
    bool spunWhileBusy = true;
    const uint64_t end = NowMs() + 2000;
    while (spunWhileBusy && NowMs() < end) {
        const uint64_t start = SpinBudget::NowNs();
        b.Spin([] { return false; });
        // A spin that did not happen returns at once, a spin after 40 us.
        spunWhileBusy = SpinBudget::NowNs() - start >= 20 * kUs;
        if (spunWhileBusy) sessionlink::testing::SleepMs(5);
    }
    stop = true;
    for (std::thread& t : busy) t.join();
    EXPECT_FALSE(spunWhileBusy) << "the waiter spun on a machine with no processor free";
}

// Sets the budget, then looks at the send worker 200 ms after a drain: with a
// budget of one second it still watches for posts (the adaptive budget is at
// most twelve wakes, and a wake sample above 10 ms is not taken, so it would
// sleep by then); with none it sleeps. A round whose look came too late to
// tell (a loaded machine: 900 ms or more after the post) is tried again.
TEST(SpinBudgetSetting, TheSendWorkerWatchesForTheBudgetSetAndSleepsWithNone) {
    struct Case {
        int budgetUs;
        bool sleepsAfter200Ms;
    };
    const Case cases[] = {{1000000, false}, {0, true}, {1000000, false}};
    BudgetScope scope;
    SessionManager m;
    ASSERT_TRUE(m.Start(UniqueName("spin_budget").c_str()));
    int previous = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE("budget " + std::to_string(c.budgetUs) + " us");
        EXPECT_EQ(SessionLinkSetSpinBudget(c.budgetUs), previous);
        EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_OK);
        previous = c.budgetUs;
        bool told = false;
        // Round 0 only lets the wait under way (which may spin the budget
        // before) end.
        for (uint32_t round = 0; round < 20 && !told; ++round) {
            const uint32_t drains = Internals::SendDrains(m);
            const uint64_t posted = NowMs();
            ASSERT_TRUE(PostToNobody(m));
            ASSERT_TRUE(WaitUntil([&] { return Internals::SendDrains(m) > drains; }, kWaitMs));
            sessionlink::testing::SleepMs(200);
            const bool sleeps = Internals::SendWorkerSleeps(m);
            if (round == 0 || NowMs() - posted >= 900) continue;
            told = true;
            EXPECT_EQ(sleeps, c.sleepsAfter200Ms);
        }
        EXPECT_TRUE(told) << "no round looked at the worker in time";
    }
}

// A budget bounds the CPU a quiet manager spends: once a wait has ended idle
// (the send worker's one-second time-out, followed by a sweep) the worker
// sleeps at once until work comes, instead of spinning the budget again at
// every time-out. Looked at 200 ms after the sweep; a look that came 900 ms
// or more after it (when a spin would have ended by itself) is tried again.
TEST(SpinBudgetSetting, AWorkerWhoseWaitEndedIdleSleepsUntilWorkComes) {
    BudgetScope scope;
    SessionManager m;
    ASSERT_TRUE(m.Start(UniqueName("spin_idle").c_str()));
    SessionLinkSetSpinBudget(1000000);
    bool told = false;
    for (uint32_t round = 0; round < 5 && !told; ++round) {
        const uint32_t drains = Internals::SendDrains(m);
        ASSERT_TRUE(PostToNobody(m));
        ASSERT_TRUE(WaitUntil([&] { return Internals::SendDrains(m) > drains; }, kWaitMs));
        const uint32_t sweeps = Internals::Sweeps(m);
        ASSERT_TRUE(WaitUntil([&] { return Internals::Sweeps(m) > sweeps; }, kWaitMs));
        const uint64_t swept = NowMs();
        sessionlink::testing::SleepMs(200);
        const bool sleeps = Internals::SendWorkerSleeps(m);
        if (NowMs() - swept >= 900) continue;
        told = true;
        EXPECT_TRUE(sleeps) << "the worker spun again after its wait had ended idle";
    }
    EXPECT_TRUE(told) << "no round looked at the worker in time";
}
