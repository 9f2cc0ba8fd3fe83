// The send worker writes the packets of a batch for one destination under one
// hold of its queue mutex and announces them with one release of its
// semaphore, in the order they were posted. The destination here is a bare
// receive queue the test owns (with the liveness mutex that makes it look
// alive), so that its semaphore's count can be read back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "kernel/named_mutex.h"
#include "manager/dest_liveness.h"
#include "manager/manager_test_util.h"
#include "packet/share_packet.h"
#include "queue/queue_names.h"
#include "queue/share_packet_queue.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::ActiveMutexName;
using sessionlink::Locked;
using sessionlink::MutexLock;
using sessionlink::NamedMutex;
using sessionlink::RecvQueueBaseName;
using sessionlink::SessionManager;
using sessionlink::SharePacket;
using sessionlink::SharePacketQueue;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitUntil;
namespace platform = sessionlink::platform;

namespace {

void Post(SessionManager& m, const std::string& dest, int32_t msgType) {
    sessionlink::PacketPtr packet = SharePacket::Make();
    packet->destManager = dest;
    packet->sessionName = "s";
    packet->msgType = msgType;
    ASSERT_TRUE(m.PostPacket(std::move(packet)));
}

}  // namespace

// The worker is held inside the delivery of packet 0 (by the lock it takes
// first) while 1..99 are posted, so that they make its next batch, all for
// one destination. Posted one by one, they would each have released the
// semaphore (which stops at its maximum of 5); in two runs it is released
// twice.
TEST(SendBatch, ABatchForOneDestinationIsWrittenInOrderAndAnnouncedOnce) {
    constexpr int32_t kPackets = 100;
    const std::string dest = UniqueName("batch_dest");
    SharePacketQueue ring;
    ASSERT_TRUE(ring.Create(RecvQueueBaseName(dest).c_str()));
    NamedMutex alive;
    ASSERT_TRUE(alive.Create(ActiveMutexName(dest).c_str()));

    SessionManager m;
    ASSERT_TRUE(m.Start(UniqueName("batch_src").c_str()));
    {
        Locked held(Internals::QueueLock(m));
        Post(m, dest, 0);
        ASSERT_TRUE(WaitUntil([&] { return Internals::OutgoingCount(m) == 0; }, kWaitMs))
            << "the send worker did not take packet 0";
        for (int32_t i = 1; i < kPackets; ++i) Post(m, dest, i);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            MutexLock lock(ring.QueueMutex());
            return ring.Count() == static_cast<uint32_t>(kPackets);
        },
        kWaitMs))
        << "not every packet reached the ring";

    int units = 0;
    while (ring.WakeSemaphore().Wait(0) == platform::WaitResult::kSignalled) ++units;
    EXPECT_EQ(units, 2) << "one release for each of the two runs";

    MutexLock lock(ring.QueueMutex());
    for (int32_t i = 0; i < kPackets; ++i) {
        SharePacket record;
        ASSERT_TRUE(ring.ReadPacket(record)) << "record " << i;
        EXPECT_EQ(record.msgType, i);
        EXPECT_EQ(record.destManager, dest);
        EXPECT_EQ(record.srcManager, m.ManagerName());
    }
}
