// The two worker loops: which thread does what, and how promptly they react
// to a post, a received record, an idle second and Stop.
#include <gtest/gtest.h>

#include "manager/manager_test_util.h"
#include "object_holders/named_mutex.h"
#include "packet/share_packet.h"
#include "queue/queue_names.h"
#include "queue/share_packet_queue.h"
#include "support/child_process.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::MutexLock;
using sessionlink::RecvQueueBaseName;
using sessionlink::SessionManager;
using sessionlink::SharePacket;
using sessionlink::SharePacketQueue;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::PostToNobody;
using sessionlink::testing::TurnsOf;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitUntil;
using sessionlink::testing::WakeReceiveQueue;
using sessionlink::testing::Watchdog;
using sessionlink::testing::WorkerTurns;
namespace platform = sessionlink::platform;

// A drain, not a sweep, follows the post: the send thread was woken by it and
// not by the end of its one-second wait.
TEST(WorkerLoop, APostMakesTheSendThreadDrainAtOnce) {
    SessionManager m;
    ASSERT_TRUE(m.Start(UniqueName("post").c_str()));
    ASSERT_TRUE(PostToNobody(m));
    ASSERT_TRUE(WaitUntil([&] { return Internals::SendDrains(m) == 1; }, kWaitMs));
    const WorkerTurns s = TurnsOf(m);
    EXPECT_EQ(s.sweeps, 0u) << "the wait ended by time-out before the post was drained";
    EXPECT_EQ(s.receiveDrains, 0u) << "the receive thread has nothing to do with a post";
    EXPECT_EQ(Internals::OutgoingCount(m), 0u);
    EXPECT_EQ(Internals::IncomingCount(m), 1u) << "the notice for the missing destination";
}

TEST(WorkerLoop, AnIdleSecondMakesASweep) {
    SessionManager m;
    uint64_t t0 = sessionlink::testing::NowMs();
    ASSERT_TRUE(m.Start(UniqueName("idle").c_str()));
    ASSERT_TRUE(WaitUntil([&] { return Internals::Sweeps(m) >= 1; }, kWaitMs));
    EXPECT_GE(sessionlink::testing::NowMs() - t0, 900u) << "a sweep follows a whole idle second";
    const WorkerTurns s = TurnsOf(m);
    EXPECT_EQ(s.sendDrains, 0u);
    EXPECT_EQ(s.receiveDrains, 0u);
}

// A record written into the manager's queue the way another process would:
// the receive thread alone reads it, and notes its sender as a peer.
TEST(WorkerLoop, ARecordInTheReceiveQueueMakesAReceiveDrain) {
    const std::string name = UniqueName("receive");
    SessionManager m;
    ASSERT_TRUE(m.Start(name.c_str()));
    SharePacketQueue writer;
    ASSERT_TRUE(writer.Open(RecvQueueBaseName(name).c_str()));
    SharePacket packet;
    packet.destManager = name;
    packet.srcManager = "elsewhere";
    packet.sessionName = "s";
    {
        MutexLock lock(writer.QueueMutex());
        ASSERT_TRUE(lock.Held());
        ASSERT_GT(writer.WritePacket(packet), 0u);
    }
    // A time-out of the receive thread's wait drains nothing: the drain
    // counted here was woken by the record's release of the semaphore.
    ASSERT_TRUE(WaitUntil(
        [&] { return Internals::ReceiveDrains(m) == 1 && Internals::IncomingCount(m) == 1; },
        kWaitMs));
    EXPECT_EQ(Internals::SendDrains(m), 0u);
    const auto peers = Internals::Peers(m);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0], (sessionlink::Peer{"elsewhere", "s"}));
    writer.Close();
}

// Both workers have just begun a fresh one-second wait when Stop runs; Stop
// must wake each for one last turn (a drain, not a sweep) and let it end.
TEST(WorkerLoop, StopEndsBothWorkersWithinOneTurnEach) {
    const std::string name = UniqueName("stop");
    SessionManager m;
    ASSERT_TRUE(m.Start(name.c_str()));
    ASSERT_TRUE(PostToNobody(m));
    ASSERT_TRUE(WakeReceiveQueue(name));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const WorkerTurns s = TurnsOf(m);
            return s.sendDrains == 1 && s.receiveDrains == 1;
        },
        kWaitMs));
    const WorkerTurns before = TurnsOf(m);

    {
        Watchdog dog("Stop and WaitForEnd");
        ASSERT_TRUE(m.Stop());
        m.WaitForEnd();
    }
    // Each worker's last turn was a drain: woken by Stop, not by a time-out
    // (which would have made the send thread sweep).
    const WorkerTurns after = TurnsOf(m);
    EXPECT_EQ(after.sendDrains, before.sendDrains + 1) << "the send thread's last turn";
    EXPECT_EQ(after.receiveDrains, before.receiveDrains + 1) << "the receive thread's last turn";
    EXPECT_EQ(after.sweeps, before.sweeps);
    EXPECT_FALSE(Internals::SendThread(m).ThreadRunning());
    EXPECT_FALSE(Internals::RecvThread(m).ThreadRunning());
}
