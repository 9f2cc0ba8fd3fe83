// SessionManagerDispatch with nothing pending returns at its time-out, also
// when the spin budget is longer than the time-out: the spin before the
// sleep is part of the wait, not added to it.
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

}  // namespace
}  // namespace sessionlink::testing
