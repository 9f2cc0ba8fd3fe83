// A steady flow of packets between two managers allocates nothing per
// packet: packets, their names and bodies, and the lists' nodes are reused.
// Counted by the replaced operator new of this binary (support/replaced_new.cpp),
// over the whole process: the posts through SessionPostPacket, both managers'
// workers and the dispatch on this thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "manager/manager_test_util.h"
#include "support/replaced_new.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::testing::AllocationsMade;
using sessionlink::testing::AsManager;
using sessionlink::testing::DestroyManagerHandle;
using sessionlink::testing::NowMs;
using sessionlink::testing::UniqueName;

namespace {

struct Inbox {
    uint32_t packets = 0;
    uint32_t wrong = 0;
    uint32_t size = 0;
};

void OnPacket(void* userData, const tagSharePacketData* p) {
    Inbox* inbox = static_cast<Inbox*>(userData);
    if (static_cast<uint32_t>(p->msgType) != inbox->packets ||
        static_cast<uint32_t>(p->dataLen) != inbox->size)
        ++inbox->wrong;
    ++inbox->packets;
}

struct FlowCase {
    const char* label;
    uint32_t body;
};

void PrintTo(const FlowCase& c, std::ostream* os) {
    *os << c.label;
}

class SteadyFlow : public ::testing::TestWithParam<FlowCase> {};

// Warms up with 2000 packets, then counts the allocations of 20000 more,
// posted in windows (at most 50 packets, within half the receive ring) that
// the receiver drains before the next. None is per packet: the pool and the
// lists' reserves only grow when more packets are in flight at once than
// ever before, which the window bounds (two windows, sender's and
// receiver's, of packets with three names and a body each). An idle send
// worker's sweep (the receiver's, once a second) allocates a little for the
// peers it probes: that is per second, not per packet, and allowed for
// (under Wine the flow takes tens of seconds).
TEST_P(SteadyFlow, PacketsAllocateNothingOnceTheFlowIsSteady) {
    constexpr uint32_t kWarmUp = 2000, kCounted = 20000;
    const FlowCase& c = GetParam();
    const uint32_t window = std::min<uint32_t>(50, std::max<uint32_t>(1, 0x40000 / (c.body + 100)));
    const std::string dest = UniqueName("steady_flow_receiver");
    void* receiver = SessionManagerCreate();
    void* sender = SessionManagerCreate();
    ASSERT_TRUE(receiver != nullptr && sender != nullptr);
    ASSERT_TRUE(SessionManagerStart(receiver, dest.c_str()));
    ASSERT_TRUE(SessionManagerStart(sender, UniqueName("steady_flow_sender").c_str()));
    Inbox inbox;
    inbox.size = c.body;
    void* in = SessionCreate();
    void* out = SessionCreate();
    SessionSetUserData(in, &inbox);
    SessionSetRecvPacketHandler(in, OnPacket);
    ASSERT_TRUE(SessionManagerInitSession(receiver, in, "a_session_name_longer_than_inline"));
    ASSERT_TRUE(SessionManagerInitSession(sender, out, "out"));

    std::vector<unsigned char> body(c.body, 0x5A);
    tagSharePacketData record{};
    record.destManager = dest.c_str();
    record.sessionName = "a_session_name_longer_than_inline";
    record.dataLen = static_cast<int>(body.size());
    record.data = body.empty() ? nullptr : body.data();
    uint32_t posted = 0;
    // Posts up to `until` packets, a window at a time, each drained before
    // the next; false when a post is refused or the receiver falls 10 s
    // behind.
    auto flow = [&](uint32_t until) {
        while (posted < until) {
            for (uint32_t i = 0; i < window && posted < until; ++i, ++posted) {
                record.msgType = static_cast<int>(posted);
                if (!SessionPostPacket(out, &record)) return false;
            }
            const uint64_t deadline = NowMs() + 10000;
            while (inbox.packets < posted) {
                if (NowMs() > deadline) return false;
                SessionManagerDispatch(receiver, 10);
            }
        }
        return true;
    };
    ASSERT_TRUE(flow(kWarmUp));
    auto sweeps = [&] {
        return Internals::Sweeps(*AsManager(receiver)) + Internals::Sweeps(*AsManager(sender));
    };
    const uint32_t sweepsBefore = sweeps();
    const uint64_t before = AllocationsMade();
    ASSERT_TRUE(flow(kWarmUp + kCounted));
    const uint64_t made = AllocationsMade() - before;
    const uint32_t swept = sweeps() - sweepsBefore;
    std::printf("%s: %llu allocations for %u packets, %u idle sweeps\n", c.label,
                static_cast<unsigned long long>(made), kCounted, swept);
    EXPECT_EQ(inbox.wrong, 0u);
    EXPECT_LE(made, 2u * window * 5u + 8u * swept);

    EXPECT_TRUE(SessionManagerStop(sender));
    EXPECT_TRUE(SessionManagerStop(receiver));
    SessionManagerWaitForEnd(sender);
    SessionManagerWaitForEnd(receiver);
    SessionDestroy(in);
    SessionDestroy(out);
    DestroyManagerHandle(sender);
    DestroyManagerHandle(receiver);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SteadyFlow,
                         ::testing::Values(FlowCase{"empty", 0}, FlowCase{"64B", 64},
                                           FlowCase{"4KiB", 4096}, FlowCase{"60KiB", 60000}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
