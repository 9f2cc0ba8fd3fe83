// The send worker writes the packets of a batch for one destination under one
// hold of its queue mutex and announces them with one release of its
// semaphore, in the order they were posted; a post with nothing waiting to
// be sent is written by PostPacket itself (natively). The destination here is a bare
// receive queue the test owns (with the liveness mutex that makes it look
// alive), so that its records and semaphore can be read back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "manager/dest_liveness.h"
#include "manager/manager_test_util.h"
#include "object_holders/named_mutex.h"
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
using sessionlink::testing::PostTo;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitUntil;
namespace platform = sessionlink::platform;

namespace {

void Post(SessionManager& m, const std::string& dest, int32_t msgType) {
    ASSERT_TRUE(PostTo(m, dest, msgType));
}

// A destination that looks alive: its receive queue and liveness mutex.
struct BareDest {
    std::string name = UniqueName("batch_dest");
    SharePacketQueue ring;
    NamedMutex alive;
    bool Made() {
        return ring.Create(RecvQueueBaseName(name).c_str()) &&
               alive.Create(ActiveMutexName(name).c_str());
    }
    uint32_t Count() {
        MutexLock lock(ring.QueueMutex());
        return ring.Count();
    }
    // Reads every record back: msgType 0, 1, ... from the manager m.
    void ExpectInOrder(const SessionManager& m, int32_t packets) {
        MutexLock lock(ring.QueueMutex());
        for (int32_t i = 0; i < packets; ++i) {
            SharePacket record;
            ASSERT_TRUE(ring.ReadPacket(record)) << "record " << i;
            EXPECT_EQ(record.msgType, i);
            EXPECT_EQ(record.destManager, name);
            EXPECT_EQ(record.srcManager, m.ManagerName());
        }
        EXPECT_EQ(ring.Count(), 0u);
    }
};

}  // namespace

// The worker is held inside the delivery of packet 0 (by the lock it takes
// first) while 1..99 are posted, so that they make its next batch, all for
// one destination. Posted one by one, they would each have released the
// semaphore (which stops at its maximum of 5); in two runs it is released
// twice.
TEST(SendBatch, ABatchForOneDestinationIsWrittenInOrderAndAnnouncedOnce) {
    constexpr int32_t kPackets = 100;
    BareDest dest;
    ASSERT_TRUE(dest.Made());

    SessionManager m;
    ASSERT_TRUE(m.Start(UniqueName("batch_src").c_str()));
    {
        Locked held(Internals::QueueLock(m));
        Post(m, dest.name, 0);
        ASSERT_TRUE(WaitUntil([&] { return Internals::OutgoingCount(m) == 0; }, kWaitMs))
            << "the send worker did not take packet 0";
        for (int32_t i = 1; i < kPackets; ++i) Post(m, dest.name, i);
    }
    ASSERT_TRUE(WaitUntil([&] { return dest.Count() == static_cast<uint32_t>(kPackets); }, kWaitMs))
        << "not every packet reached the ring";

    int units = 0;
    while (dest.ring.WakeSemaphore().Wait(0) == platform::WaitResult::kSignalled) ++units;
    EXPECT_EQ(units, 2) << "one release for each of the two runs";
    dest.ExpectInOrder(m, kPackets);
}

// Once the worker has opened the destination's queue, a post that finds
// nothing waiting to be sent is in the ring when PostPacket returns, and
// never reaches the worker. A post whose destination's mutex is held goes to
// the worker instead, and posts made while the worker holds it queue behind
// it: the order holds throughout.
TEST(SendBatch, APostWithNothingWaitingIsWrittenByThePostItself) {
    if (!platform::Mutex::kFreeLockMakesNoCall)
        GTEST_SKIP() << "posts leave every write to the worker where a free mutex is a kernel call";
    BareDest dest;
    ASSERT_TRUE(dest.Made());
    SessionManager m;
    ASSERT_TRUE(m.Start(UniqueName("now_src").c_str()));
    // Packet 0 opens the queue, through the worker; its drain is counted
    // once the drain has ended, which may come after the record is in the
    // ring.
    const uint32_t before = Internals::SendDrains(m);
    Post(m, dest.name, 0);
    ASSERT_TRUE(WaitUntil([&] { return dest.Count() == 1; }, kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return Internals::SendDrains(m) > before; }, kWaitMs));
    const uint32_t drains = Internals::SendDrains(m);
    for (int32_t i = 1; i < 4; ++i) {
        Post(m, dest.name, i);
        EXPECT_EQ(dest.Count(), static_cast<uint32_t>(i + 1)) << "packet " << i;
    }
    EXPECT_EQ(Internals::SendDrains(m), drains) << "the worker was woken";
    EXPECT_EQ(m.Counters().writtenAtPost.Get(), 3u);

    // Another thread holds the destination's mutex (as its reader would):
    // packet 4 goes to the worker, which waits for the mutex with 4 in its
    // batch; 5 and 6 queue behind it.
    std::atomic<bool> held{false}, release{false};
    std::thread reader([&] {
        MutexLock lock(dest.ring.QueueMutex());
        held = true;
        WaitUntil([&] { return release.load(); }, kWaitMs);
    });
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, kWaitMs));
    Post(m, dest.name, 4);
    const bool taken = WaitUntil([&] { return Internals::OutgoingCount(m) == 0; }, kWaitMs);
    Post(m, dest.name, 5);
    Post(m, dest.name, 6);
    release = true;
    reader.join();
    ASSERT_TRUE(taken) << "the send worker did not take packet 4";
    ASSERT_TRUE(WaitUntil([&] { return dest.Count() == 7; }, kWaitMs));
    EXPECT_EQ(m.Counters().writtenAtPost.Get(), 3u);
    dest.ExpectInOrder(m, 7);
}
