// A packet list's spare nodes: a queued packet takes a kept node (the same
// memory, no allocation), a drained list's nodes are kept up to the bound,
// and Trim gives back what lay unused by UnusedMark's rule.
#include "packet/recycling/spare_nodes.h"

#include <gtest/gtest.h>

#include <list>
#include <set>

#include "packet/recycling/unused_mark.h"
#include "packet/share_packet.h"

namespace sessionlink {
namespace {

void AppendNew(SpareNodes& spare, std::list<PacketPtr>& list, size_t n) {
    for (size_t i = 0; i < n; ++i) spare.Append(list, PacketPtr(new SharePacket));
}

// The nodes' own memory: the packets' addresses would not tell a reused node.
std::set<const PacketPtr*> NodesOf(const std::list<PacketPtr>& list) {
    std::set<const PacketPtr*> nodes;
    for (const PacketPtr& p : list) nodes.insert(&p);
    return nodes;
}

TEST(SpareNodes, AQueuedPacketTakesAKeptNode) {
    SpareNodes spare;
    std::list<PacketPtr> list;
    AppendNew(spare, list, 3);
    const std::set<const PacketPtr*> first = NodesOf(list);
    for (PacketPtr& p : list) p.reset();
    spare.Keep(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(spare.Size(), 3u);

    AppendNew(spare, list, 3);
    EXPECT_EQ(spare.Size(), 0u);
    EXPECT_EQ(NodesOf(list), first) << "the same nodes came back";
    ASSERT_EQ(list.size(), 3u);
    for (const PacketPtr& p : list) EXPECT_NE(p, nullptr);
}

TEST(SpareNodes, KeepsAtMostItsBound) {
    SpareNodes spare;
    std::list<PacketPtr> list(SpareNodes::kMostNodes + 5);
    spare.Keep(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(spare.Size(), SpareNodes::kMostNodes);
}

// Nodes that lay unused through a whole period are given back whole; in a
// flow that goes on, what it uses stays and the rest of a past peak goes
// within two windows of periods (the flow may need them again); Clear
// empties the reserve.
TEST(SpareNodes, TrimGivesBackWhatLayUnused) {
    SpareNodes spare;
    std::list<PacketPtr> list(40);  // a peak, drained
    spare.Keep(list);
    spare.Trim();  // ends the period the peak was in use
    EXPECT_EQ(spare.Size(), 40u);
    spare.Trim();  // an idle period
    EXPECT_EQ(spare.Size(), 0u);

    AppendNew(spare, list, 40);
    for (PacketPtr& p : list) p.reset();
    spare.Keep(list);
    spare.Trim();
    ASSERT_EQ(spare.Size(), 40u);
    uint32_t periods = 0;
    for (; periods < 2 * UnusedMark::kPeriods && spare.Size() == 40u; ++periods) {
        AppendNew(spare, list, 5);  // the flow's need in each period
        for (PacketPtr& p : list) p.reset();
        spare.Keep(list);
        spare.Trim();
    }
    EXPECT_GE(periods, UnusedMark::kPeriods) << "the swing of a flow was given back";
    EXPECT_EQ(spare.Size(), 5u) << "what the flow uses stays, the rest of the peak goes";

    spare.Clear();
    EXPECT_EQ(spare.Size(), 0u);
}

}  // namespace
}  // namespace sessionlink
