// The process's pool of released packets: what Trim gives back. An idle pool
// keeps nothing after a period; a flow that goes on keeps what it uses and
// what its need swings through, and gives back the rest of a past peak once
// that lay unused through a whole window of periods. Periods are driven by a
// clock of the test's (TrimAt).
#include "packet/recycling/packet_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "packet/recycling/packet_returns.h"
#include "packet/recycling/unused_mark.h"
#include "packet/share_packet.h"

namespace sessionlink {
namespace {

// Makes n packets (from the pool while it has some) and releases them
// together, so that the pool keeps them.
void CycleThrough(size_t n) {
    std::vector<PacketPtr> held;
    for (size_t i = 0; i < n; ++i) held.push_back(SharePacket::Make());
    PacketReturns returns;
    for (PacketPtr& p : held) returns.Add(p);
}

TEST(PacketPool, TrimGivesBackWhatLayUnusedAndKeepsWhatAFlowUses) {
    PacketPool::AddUser();
    uint64_t now = uint64_t{1} << 50;
    auto period = [&now] {
        now += 1'000'000'000;
        PacketPool::TrimAt(now);
    };
    period();
    period();  // whatever an earlier user left lay unused: gone
    ASSERT_EQ(PacketPool::Kept(), 0u);

    CycleThrough(40);  // a peak
    period();
    EXPECT_EQ(PacketPool::Kept(), 40u) << "the peak was in use";
    PacketPool::TrimAt(now + 1000);
    EXPECT_EQ(PacketPool::Kept(), 40u) << "a second call within the period ends none";

    // The flow goes on at 5 packets at a time: 35 lie unused, period after
    // period. They stay through a window (the flow may need them again),
    // and go within two.
    uint32_t periods = 0;
    for (; periods < 2 * UnusedMark::kPeriods && PacketPool::Kept() == 40u; ++periods) {
        CycleThrough(5);
        period();
    }
    EXPECT_GE(periods, UnusedMark::kPeriods) << "the swing of a flow was given back";
    EXPECT_EQ(PacketPool::Kept(), 5u) << "what the flow uses stays, the rest of the peak goes";
    CycleThrough(5);
    period();
    EXPECT_EQ(PacketPool::Kept(), 5u);

    period();  // an idle period
    EXPECT_EQ(PacketPool::Kept(), 0u);
    PacketPool::RemoveUser();
}

}  // namespace
}  // namespace sessionlink
