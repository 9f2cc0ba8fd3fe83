// The caps on a manager's lists and the stall rule for a destination that
// keeps its queue mutex, seen from inside the manager.
#include "manager/flow_limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "manager/manager_test_util.h"
#include "packet/share_packet.h"
#include "queue/share_packet_queue.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::FlowLimits;
using sessionlink::PacketPtr;
using sessionlink::SessionManager;
using sessionlink::SharePacket;
using sessionlink::SharePacketQueue;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::QueueMutexHolder;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitUntil;

namespace {

PacketPtr PacketTo(const std::string& dest, size_t bodyBytes) {
    PacketPtr packet = SharePacket::Make();
    packet->destManager = dest;
    packet->sessionName = "s";
    if (bodyBytes > 0) {
        std::string body(bodyBytes, 'x');
        packet->body.Write(body.data(), static_cast<uint32_t>(body.size()));
    }
    return packet;
}

}  // namespace

// Notices for a session whose owner thread never dispatches stop at the
// incoming cap instead of growing with every failed delivery.
TEST(FlowLimits, NoticesStopAtTheIncomingCap) {
    SessionManager m;
    ASSERT_TRUE(m.Start(UniqueName("notices").c_str()));
    for (size_t i = 0; i < FlowLimits::kIncomingPackets + 100; ++i)
        Internals::QueueSendFailNotice(m, "s", "gone");
    EXPECT_EQ(Internals::IncomingCount(m), FlowLimits::kIncomingPackets);
}

// Posts beyond the outgoing byte cap are refused while the send worker is
// held up, and accepted again once it has taken the list. A packet that
// alone exceeds the cap is always refused.
TEST(FlowLimits, PostsBeyondTheOutgoingCapAreRefused) {
    const std::string hung = UniqueName("hung");
    SessionManager dest, sender;
    ASSERT_TRUE(dest.Start(hung.c_str()));
    ASSERT_TRUE(sender.Start(UniqueName("sender").c_str()));
    EXPECT_FALSE(sender.PostPacket(PacketTo(hung, FlowLimits::kOutgoingBytes + 1)));

    // Made beforehand, so that posting them all takes far less than the send
    // worker's one wait, however busy the machine.
    constexpr size_t kBody = 64 * 1024;
    std::vector<PacketPtr> ready;
    for (size_t i = 0; i < FlowLimits::kOutgoingBytes / kBody + 2; ++i)
        ready.push_back(PacketTo(hung, kBody));

    // The first packet holds the send worker in its wait for the mutex.
    QueueMutexHolder holder(hung, kWaitMs);
    ASSERT_TRUE(holder.WaitHeld(kWaitMs) && holder.Ok());
    ASSERT_TRUE(sender.PostPacket(PacketTo(hung, 0)));
    ASSERT_TRUE(WaitUntil([&] { return Internals::OutgoingCount(sender) == 0; }, kWaitMs));

    size_t accepted = 0;
    while (accepted < ready.size() && sender.PostPacket(std::move(ready[accepted]))) ++accepted;
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(accepted * kBody, FlowLimits::kOutgoingBytes);
    EXPECT_GT((accepted + 2) * kBody, FlowLimits::kOutgoingBytes) << "refused well before the cap";
    EXPECT_TRUE(WaitUntil([&] { return Internals::OutgoingCount(sender) == 0; }, kWaitMs))
        << "the send worker took the list despite the hung destination";
    EXPECT_TRUE(sender.PostPacket(PacketTo(hung, kBody)));
}

// After one timed-out wait for a destination's mutex, later packets to it do
// not wait again within the retry period: a packet to a healthy destination
// queued behind many to the hung one is delivered after about one time-out,
// not one per packet.
TEST(FlowLimits, AHungDestinationCostsOneTimeOutNotOnePerPacket) {
    constexpr int kToHung = 20;
    const std::string hung = UniqueName("hung");
    const std::string healthy = UniqueName("healthy");
    SessionManager hungDest, healthyDest, sender;
    ASSERT_TRUE(hungDest.Start(hung.c_str()));
    ASSERT_TRUE(healthyDest.Start(healthy.c_str()));
    ASSERT_TRUE(sender.Start(UniqueName("sender").c_str()));
    QueueMutexHolder holder(hung, kWaitMs);
    ASSERT_TRUE(holder.WaitHeld(kWaitMs) && holder.Ok());

    for (int i = 0; i < kToHung; ++i) ASSERT_TRUE(sender.PostPacket(PacketTo(hung, 16)));
    ASSERT_TRUE(sender.PostPacket(PacketTo(healthy, 16)));
    // kToHung waits would take ten seconds; the rule allows one, plus slack
    // for a loaded machine.
    const uint32_t bound = 4 * SharePacketQueue::kLockWaitMs;
    EXPECT_TRUE(WaitUntil([&] { return Internals::IncomingCount(healthyDest) == 1; }, bound))
        << "the healthy destination waited behind every packet to the hung one";
    EXPECT_EQ(Internals::IncomingCount(hungDest), 0u);

    // Once the destination lets go, the next packet to it is delivered.
    holder.Release();
    ASSERT_TRUE(WaitUntil(
        [&] {
            sender.PostPacket(PacketTo(hung, 16));
            return Internals::IncomingCount(hungDest) > 0;
        },
        kWaitMs, 50));
}

// Stop ends the batch the send worker had taken: what it has not delivered
// when Stop begins is dropped, as Stop drops what it had not taken yet. Else
// Stop and WaitForEnd would cost a delivery per packet of the batch (up to
// the outgoing cap), each a lock wait for a hung destination, and far more
// than the one wait in progress. Here the batch holds packets to hung
// destinations, each a wait of its own, then packets to a healthy one: none
// of those may arrive once Stop has begun.
TEST(FlowLimits, StopDropsTheRestOfTheBatchTheSendWorkerHadTaken) {
    constexpr int kHung = 8, kToHealthy = 50;
    SessionManager healthyDest, sender;
    std::vector<std::unique_ptr<SessionManager>> hungDests;
    std::vector<std::unique_ptr<QueueMutexHolder>> holders;
    std::vector<std::string> hung;
    const std::string healthy = UniqueName("healthy");
    ASSERT_TRUE(healthyDest.Start(healthy.c_str()));
    // hung[0] holds the send worker while the batch is posted behind it.
    for (int i = 0; i <= kHung; ++i) {
        hung.push_back(UniqueName("hung"));
        hungDests.push_back(std::make_unique<SessionManager>());
        ASSERT_TRUE(hungDests.back()->Start(hung.back().c_str()));
        holders.push_back(std::make_unique<QueueMutexHolder>(hung.back(), kWaitMs));
        ASSERT_TRUE(holders.back()->WaitHeld(kWaitMs) && holders.back()->Ok());
    }
    ASSERT_TRUE(sender.Start(UniqueName("sender").c_str()));
    std::vector<PacketPtr> batch;
    for (int i = 1; i <= kHung; ++i) batch.push_back(PacketTo(hung[i], 16));
    for (int i = 0; i < kToHealthy; ++i) batch.push_back(PacketTo(healthy, 16));

    ASSERT_TRUE(sender.PostPacket(PacketTo(hung[0], 16)));
    ASSERT_TRUE(WaitUntil([&] { return Internals::OutgoingCount(sender) == 0; }, kWaitMs));
    for (PacketPtr& packet : batch) ASSERT_TRUE(sender.PostPacket(std::move(packet)));
    // Taken once the first wait ends; the worker is then in the next one.
    ASSERT_TRUE(WaitUntil([&] { return Internals::OutgoingCount(sender) == 0; }, kWaitMs));
    EXPECT_TRUE(sender.Stop());
    sender.WaitForEnd();
    EXPECT_FALSE(WaitUntil([&] { return Internals::IncomingCount(healthyDest) > 0; }, 200))
        << Internals::IncomingCount(healthyDest) << " packets delivered after Stop began";
}
