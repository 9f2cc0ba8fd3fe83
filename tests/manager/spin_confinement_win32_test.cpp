// The adaptive spin of a process whose affinity mask holds few processors,
// on the mask the system really gives it (SetProcessAffinityMask).
#include <gtest/gtest.h>
#include <windows.h>

#include <bit>

#include "manager/manager_test_util.h"
#include "manager/spin_budget.h"
#include "platform/usable_processors.h"

using sessionlink::SpinBudget;

namespace {

constexpr uint64_t kUs = 1000;

// Puts the process's mask, the spin mode and the load look back.
class ConfinedProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        DWORD_PTR system = 0;
        ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mask, &system));
        before = SessionLinkSetSpinBudget(-1);
        followed = SpinBudget::FollowMachineLoad(false);
        preemptions = SpinBudget::FollowPreemptions(false);
        for (uint64_t i = 0; i < 15; ++i) {
            const uint64_t slept = 7'000'000'000 + i * 1000 * kUs;
            SpinBudget::NoteWake(slept + 100 * kUs, slept, slept + 140 * kUs);
        }
    }
    void TearDown() override {
        SetProcessAffinityMask(GetCurrentProcess(), mask);
        SpinBudget::FollowPreemptions(preemptions);
        SpinBudget::FollowMachineLoad(followed);
        SessionLinkSetSpinBudget(before);
    }

    // The mask's lowest n processors.
    DWORD_PTR Lowest(int n) const {
        DWORD_PTR taken = 0;
        for (DWORD_PTR rest = mask; rest != 0 && n > 0; rest &= rest - 1, --n)
            taken |= rest & (~rest + 1);
        return taken;
    }

    // Whether one adaptive wait that never sees work spun (40 us), looked at
    // afresh (the first, untimed wait makes the look).
    static bool Spins() {
        SpinBudget::FollowMachineLoad(false);
        SpinBudget b;
        b.Spin([] { return false; });
        const uint64_t start = SpinBudget::NowNs();
        b.Spin([] { return false; });
        return SpinBudget::NowNs() - start >= 20 * kUs;
    }

    DWORD_PTR mask = 0;
    int before = -1;
    bool followed = true;
    bool preemptions = true;
};

}  // namespace

TEST_F(ConfinedProcess, AProcessWithOneUsableProcessorNeverSpins) {
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), Lowest(1)));
    EXPECT_EQ(sessionlink::platform::UsableProcessors(), 1u);
    EXPECT_FALSE(Spins()) << "spun while confined to one processor";
    if (std::popcount(static_cast<uintptr_t>(mask)) < 2)
        GTEST_SKIP() << "fewer than two processors here";
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), Lowest(2)));
    EXPECT_EQ(sessionlink::platform::UsableProcessors(), 2u);
    EXPECT_TRUE(Spins()) << "did not spin on two processors";
}
