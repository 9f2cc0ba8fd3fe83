// The process's spin budget as a caller sets it with SessionLinkSetSpinBudget:
// the waiting send worker follows it from its next wait on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "manager/manager_test_util.h"
#include "packet/share_packet.h"
#include "support/clock.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::SessionManager;
using sessionlink::SharePacket;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::NowMs;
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

// A packet for a manager that does not exist: one send drain, nothing else.
void PostToNobody(SessionManager& m) {
    sessionlink::PacketPtr packet = SharePacket::Make();
    packet->destManager = UniqueName("nobody");
    packet->sessionName = "s";
    m.PostPacket(std::move(packet));
}

}  // namespace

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
            PostToNobody(m);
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
        PostToNobody(m);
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
