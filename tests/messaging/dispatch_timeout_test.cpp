// Spins are part of the waits they begin: SessionManagerDispatch with
// nothing pending returns at its time-out, also when the spin budget is
// longer, and a stop ends the workers' spins at once.
#include <gtest/gtest.h>

#include <string>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/clock.h"

namespace sessionlink::testing {
namespace {

// Puts the process's spin budget back when it goes.
struct SpinBudgetScope {
    explicit SpinBudgetScope(int microseconds) : before(SessionLinkSetSpinBudget(microseconds)) {}
    ~SpinBudgetScope() { SessionLinkSetSpinBudget(before); }
    SpinBudgetScope(const SpinBudgetScope&) = delete;
    SpinBudgetScope& operator=(const SpinBudgetScope&) = delete;
    int before;
};

// With a spin of one second, each call must return well before that second
// ends: a wait that spun its whole budget first takes at least 1000 ms,
// whatever the load. The bound says nothing of speed; it only tells the two
// apart.
constexpr int kSpinUs = 1'000'000;
constexpr uint64_t kSpinMs = kSpinUs / 1000;

TEST(DispatchTimeOut, AWaitEndsAtItsTimeOutWhateverTheSpinBudget) {
    const SpinBudgetScope spin(kSpinUs);
    for (const int timeoutMs : {0, 1, 50, 200}) {
        SCOPED_TRACE("timeoutMs " + std::to_string(timeoutMs));
        // A fresh manager for each: its owner has not yet had a wait that
        // ended idle, after which it would spin no more.
        void* manager = SessionManagerCreate();
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(SessionManagerStart(manager, UniqueName("dispatch_timeout").c_str()));
        const uint64_t start = SteadyMs();
        EXPECT_EQ(SessionManagerDispatch(manager, timeoutMs), 0) << "nothing was pending";
        const uint64_t took = SteadyMs() - start;
        EXPECT_LT(took, kSpinMs) << "the call spun past its time-out (" << took << " ms)";
        SessionManagerDestroy(manager);
    }
}

struct Counted {
    int packets = 0;
};

void SESSIONLINK_CALL CountPacket(void* userData, const tagSharePacketData*) {
    ++static_cast<Counted*>(userData)->packets;
}

// A packet to itself has just gone through both workers, each of which then
// spins up to its second watching for more; Stop and WaitForEnd must not wait
// for those spins to run out.
TEST(DispatchTimeOut, AStopEndsTheWorkersSpinsAtOnce) {
    const SpinBudgetScope spin(kSpinUs);
    void* manager = SessionManagerCreate();
    ASSERT_NE(manager, nullptr);
    const std::string name = UniqueName("spin_stop");
    ASSERT_TRUE(SessionManagerStart(manager, name.c_str()));
    Counted counted;
    void* session = SessionCreate();
    SessionSetUserData(session, &counted);
    SessionSetRecvPacketHandler(session, &CountPacket);
    ASSERT_TRUE(SessionManagerInitSession(manager, session, "s"));
    tagSharePacketData d{};
    d.version = 1;
    d.destManager = name.c_str();
    d.sessionName = "s";
    ASSERT_TRUE(SessionPostPacket(session, &d));
    const uint64_t deadline = SteadyMs() + 15000;
    while (counted.packets == 0 && SteadyMs() < deadline) SessionManagerDispatch(manager, 10);
    ASSERT_EQ(counted.packets, 1);

    const uint64_t start = SteadyMs();
    EXPECT_TRUE(SessionManagerStop(manager));
    SessionManagerWaitForEnd(manager);
    const uint64_t took = SteadyMs() - start;
    EXPECT_LT(took, kSpinMs / 2) << "the workers spun on after the stop (" << took << " ms)";
    SessionManagerDestroy(manager);
    SessionDestroy(session);
}

}  // namespace
}  // namespace sessionlink::testing
