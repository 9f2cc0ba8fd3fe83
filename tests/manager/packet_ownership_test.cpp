// Packets are held by their lists through a pointer that releases them, so an
// allocation failure between taking a packet over and queueing it loses that
// packet without leaking it. Each path is run again and again with its first,
// second, third... allocation failing, until a run meets no failure; after
// every run the manager is stopped and emptied, and no packet may be left
// alive. Packets are counted by the allocation fence (every allocation of a
// packet's size), which also faults on any use of a packet after its release;
// each run checks the fence saw its packets, so a packet made some other way
// cannot make the count trivially zero.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>

#include "manager/fenced_allocation.h"
#include "manager/manager_test_util.h"
#include "object_holders/named_mutex.h"
#include "packet/share_packet.h"
#include "platform/thread.h"
#include "queue/queue_names.h"
#include "queue/share_packet_queue.h"
#include "support/message_pump.h"
#include "support/replaced_new.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::MutexLock;
using sessionlink::PacketPtr;
using sessionlink::RecvQueueBaseName;
using sessionlink::SessionManager;
using sessionlink::SharePacket;
using sessionlink::SharePacketQueue;
using sessionlink::platform::Thread;
using sessionlink::testing::AllocationFault;
using sessionlink::testing::FenceAllocations;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::PollUntil;
using sessionlink::testing::UniqueName;
using sessionlink::testing::Watchdog;

namespace {

// Longer than a string keeps inline, so that copying one allocates.
const std::string kLongSession = "a_session_name_that_is_stored_on_the_heap";
const std::string kLongManager = "a_manager_name_that_is_stored_on_the_heap";

// No path makes this many allocations; reaching it means the sweep never ended.
constexpr int kMostAllocations = 64;

// Runs one attempt per allocation of the path, the nth failing in the nth
// attempt, until an attempt that makes no nth allocation. attempt(nth) returns
// whether its fault fired. Returns how many attempts failed an allocation.
template <typename Attempt>
int FailEachAllocationInTurn(Attempt&& attempt) {
    int failed = 0;
    for (int nth = 1; nth <= kMostAllocations; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
        const bool fired = attempt(nth);
        if (::testing::Test::HasFatalFailure()) return failed;
        if (!fired) return failed;
        ++failed;
    }
    ADD_FAILURE() << "the path never ran without meeting a failed allocation";
    return failed;
}

// Stops and empties the manager: after this every packet it had is released.
void Empty(SessionManager& m) {
    Watchdog dog("Stop and WaitForEnd");
    m.Stop();
    m.WaitForEnd();
}

}  // namespace

// PostPacket stamps the manager's name into the packet (a copy) and appends
// it to outgoing (a list node): either may fail after it took the packet over.
TEST(PacketOwnership, PostPacketReleasesThePacketWhenQueueingFails) {
    const int failures = FailEachAllocationInTurn([](int nth) {
        SessionManager m;
        EXPECT_TRUE(m.Start(UniqueName("packet_ownership_post").c_str()));
        FenceAllocations fence(sizeof(SharePacket));
        PacketPtr packet = SharePacket::Make();
        packet->destManager = UniqueName("nobody");
        packet->sessionName = "s";
        bool threw = false, fired = false;
        {
            AllocationFault fault(Thread::CurrentId(), nth);
            try {
                EXPECT_TRUE(m.PostPacket(std::move(packet)));
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            fired = AllocationFault::Fired();
        }
        EXPECT_EQ(threw, fired) << "PostPacket swallowed or invented a failure";
        Empty(m);
        EXPECT_GE(FenceAllocations::Allocated(), 1) << "the fence saw no packet";
        EXPECT_EQ(FenceAllocations::Live(), 0) << "a packet outlived its manager";
        EXPECT_EQ(FenceAllocations::Missed(), 0);
        return fired;
    });
    EXPECT_GE(failures, 2) << "the name copy and the list node";
}

// A send-failure notice is made, named and appended to incoming.
TEST(PacketOwnership, QueueSendFailNoticeReleasesTheNoticeWhenQueueingFails) {
    const int failures = FailEachAllocationInTurn([](int nth) {
        SessionManager m;
        EXPECT_TRUE(m.Start(UniqueName("packet_ownership_notice").c_str()));
        FenceAllocations fence(sizeof(SharePacket));
        bool threw = false, fired = false;
        {
            AllocationFault fault(Thread::CurrentId(), nth);
            try {
                Internals::QueueSendFailNotice(m, kLongSession, kLongManager);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            fired = AllocationFault::Fired();
        }
        EXPECT_EQ(threw, fired);
        EXPECT_EQ(Internals::IncomingCount(m), fired ? 0u : 1u);
        Empty(m);
        EXPECT_GE(FenceAllocations::Allocated(), fired ? 0 : 1) << "the fence saw no notice";
        EXPECT_EQ(FenceAllocations::Live(), 0) << "a notice outlived its manager";
        EXPECT_EQ(FenceAllocations::Missed(), 0);
        return fired;
    });
    EXPECT_GE(failures, 4) << "the packet, its two names and the list node";
}

// The receive drain makes a packet, decodes a record into it, copies its
// sender's names for the peer list, appends it to incoming and records the
// peer. The fault is aimed at the receive thread; a second record then drives
// a drain that completes, so that the failed one has surely unwound.
TEST(PacketOwnership, TheReceiveDrainReleasesThePacketWhenQueueingFails) {
    const int failures = FailEachAllocationInTurn([](int nth) {
        const std::string name = UniqueName("packet_ownership_recv");
        SessionManager m;
        EXPECT_TRUE(m.Start(name.c_str()));
        SharePacketQueue writer;
        EXPECT_TRUE(writer.Open(RecvQueueBaseName(name).c_str()));
        auto write = [&](int32_t msgType) {
            SharePacket record;
            record.destManager = name;
            record.srcManager = kLongManager;
            record.sessionName = kLongSession;
            record.msgType = msgType;
            MutexLock lock(writer.QueueMutex());
            EXPECT_GT(writer.WritePacket(record), 0u);
        };

        FenceAllocations fence(sizeof(SharePacket));
        bool fired = false;
        {
            AllocationFault fault(Internals::RecvThread(m).ThreadId(), nth);
            write(1);
            EXPECT_TRUE(PollUntil(
                [&] { return AllocationFault::Fired() || Internals::ReceiveDrains(m) == 1; },
                kWaitMs));
            fired = AllocationFault::Fired();
        }
        const uint32_t drainsBefore = Internals::ReceiveDrains(m);
        write(2);
        EXPECT_TRUE(PollUntil([&] { return Internals::ReceiveDrains(m) > drainsBefore; }, kWaitMs))
            << "the receive thread stopped draining after the failure";
        // A failure loses at most the packet it hit; without one both arrive.
        const size_t queued = Internals::IncomingCount(m);
        EXPECT_LE(queued, 2u);
        EXPECT_GE(queued, fired ? 1u : 2u);
        writer.Close();
        Empty(m);
        EXPECT_GE(FenceAllocations::Allocated(), 1) << "the fence saw no packet";
        EXPECT_EQ(FenceAllocations::Live(), 0) << "a received packet outlived its manager";
        EXPECT_EQ(FenceAllocations::Missed(), 0);
        return fired;
    });
    EXPECT_GE(failures, 7) << "the packet, three names, the peer copy and the list node";
}

// The send worker takes the whole outgoing list and delivers each packet:
// the destination's name, its probe, its peer pair, its queue opened and
// cached. An allocation that fails in one delivery drops that packet only
// (released, not leaked): the rest of its batch is still delivered, and the
// worker goes on. Each run sends to a destination it has not met, so that
// every first-delivery allocation is reached; two packets posted at once
// mostly make one batch.
TEST(PacketOwnership, TheSendWorkerDropsOnlyThePacketWhoseDeliveryRanOutOfMemory) {
    const int failures = FailEachAllocationInTurn([](int nth) {
        SessionManager receiver, sender;
        const std::string dest = UniqueName("packet_ownership_dest");
        EXPECT_TRUE(receiver.Start(dest.c_str()));
        EXPECT_TRUE(sender.Start(UniqueName("packet_ownership_send").c_str()));
        auto post = [&](int32_t msgType) {
            PacketPtr packet = SharePacket::Make();
            packet->destManager = dest;
            packet->sessionName = kLongSession;
            packet->msgType = msgType;
            EXPECT_TRUE(sender.PostPacket(std::move(packet)));
        };
        auto arrived = [&] { return Internals::IncomingCount(receiver); };
        FenceAllocations fence(sizeof(SharePacket));
        bool fired = false;
        {
            AllocationFault fault(Internals::SendThread(sender).ThreadId(), nth);
            post(1);
            post(2);
            // Both delivered, or one dropped and the other through.
            EXPECT_TRUE(PollUntil(
                [&] { return arrived() == 2 || (AllocationFault::Fired() && arrived() == 1); },
                kWaitMs))
                << "a failed delivery took the rest of its batch with it";
            fired = AllocationFault::Fired();
        }
        const size_t before = arrived();
        post(3);
        EXPECT_TRUE(PollUntil([&] { return arrived() > before; }, kWaitMs))
            << "the send worker delivered nothing after the failure";
        EXPECT_GE(arrived(), fired ? 2u : 3u) << "more than the failed packet was lost";
        Empty(sender);
        Empty(receiver);
        // Three packets in at least two objects: a released packet is kept
        // by the pool and may serve a later post.
        EXPECT_GE(FenceAllocations::Allocated(), 2) << "the fence saw no packet";
        EXPECT_EQ(FenceAllocations::Live(), 0) << "a dropped packet outlived its manager";
        EXPECT_EQ(FenceAllocations::Missed(), 0);
        return fired;
    });
    EXPECT_GE(failures, 3) << "the name, the probe's look, the peer pair and the queue";
}
