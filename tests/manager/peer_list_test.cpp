// The peer list stays bounded whatever names other processes write into a
// receive queue: the rules of the list itself, then a hostile writer in
// another process inventing (manager, session) pairs, some with the longest
// session names a record carries and some with no manager name at all.
#include "manager/peer_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "manager/manager_test_util.h"
#include "object_holders/named_mutex.h"
#include "packet/packet_codec.h"
#include "packet/share_packet.h"
#include "queue/queue_names.h"
#include "queue/share_packet_queue.h"
#include "support/child_process.h"
#include "support/roles.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::kMaxStringField;
using sessionlink::MutexLock;
using sessionlink::Peer;
using sessionlink::PeerList;
using sessionlink::RecvQueueBaseName;
using sessionlink::SessionManager;
using sessionlink::SharePacket;
using sessionlink::SharePacketQueue;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::DispatchUntil;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleSetUpFailed;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitUntil;
using Source = sessionlink::PeerList::Source;

namespace {

std::string Nth(const char* prefix, size_t n) {
    return prefix + std::to_string(n);
}

bool Holds(const PeerList& list, const std::string& manager, const std::string& session) {
    const std::vector<Peer> pairs = list.Pairs();
    return std::find(pairs.begin(), pairs.end(), Peer{manager, session}) != pairs.end();
}

}  // namespace

TEST(PeerList, RecordsEachPairOnceAndNoneWithoutAManagerName) {
    PeerList list;
    list.Add("m", "s", Source::kReceived);
    list.Add("m", "s", Source::kDelivery);
    list.Add("m", "t", Source::kReceived);
    list.Add("", "s", Source::kReceived);
    list.Add("", "s", Source::kDelivery);
    EXPECT_EQ(list.Pairs(), (std::vector<Peer>{{"m", "s"}, {"m", "t"}}));
    EXPECT_EQ(list.NameBytes(), 4u);
    list.Remove("m", "s");
    list.Remove("nobody", "s");
    EXPECT_EQ(list.Pairs(), (std::vector<Peer>{{"m", "t"}}));
    EXPECT_EQ(list.NameBytes(), 2u);
    list.Clear();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_EQ(list.NameBytes(), 0u);
}

// When the list is full, the oldest pair learnt only from received records
// gives way; pairs this manager delivered to stay, also one first learnt by
// receiving and delivered to later.
TEST(PeerList, AFullListPushesOutTheOldestReceivedPairFirst) {
    PeerList list;
    list.Add("delivered", "0", Source::kDelivery);
    list.Add("received_then_delivered", "1", Source::kReceived);
    list.Add("received_then_delivered", "1", Source::kDelivery);
    list.Add("delivered", "2", Source::kDelivery);
    const size_t flood = 2 * PeerList::kMaxPeers;
    for (size_t i = 0; i < flood; ++i) list.Add(Nth("forged", i), "s", Source::kReceived);

    EXPECT_EQ(list.Size(), PeerList::kMaxPeers);
    EXPECT_TRUE(Holds(list, "delivered", "0"));
    EXPECT_TRUE(Holds(list, "received_then_delivered", "1"));
    EXPECT_TRUE(Holds(list, "delivered", "2"));
    // The newest forged pairs fill the rest, oldest first.
    const size_t kept = PeerList::kMaxPeers - 3;
    EXPECT_FALSE(Holds(list, Nth("forged", flood - kept - 1), "s"));
    EXPECT_TRUE(Holds(list, Nth("forged", flood - kept), "s"));
    EXPECT_EQ(list.At(PeerList::kMaxPeers - 1), (Peer{Nth("forged", flood - 1), "s"}));

    // Only delivered pairs left to give way: the oldest of them goes.
    PeerList delivered;
    for (size_t i = 0; i <= PeerList::kMaxPeers; ++i)
        delivered.Add(Nth("dest", i), "s", Source::kDelivery);
    EXPECT_EQ(delivered.Size(), PeerList::kMaxPeers);
    EXPECT_EQ(delivered.At(0), (Peer{"dest1", "s"}));
}

TEST(PeerList, NamesTakeAtMostTheirByteBudget) {
    PeerList list;
    const std::string longest(kMaxStringField, 'n');
    list.Add("delivered", longest, Source::kDelivery);
    for (size_t i = 0; i < 100; ++i) list.Add(Nth("forged", i), longest, Source::kReceived);
    EXPECT_LE(list.NameBytes(), PeerList::kMaxNameBytes);
    EXPECT_GE(list.NameBytes(), PeerList::kMaxNameBytes - 2 * (kMaxStringField + 16))
        << "room was made by pushing out no more than needed";
    EXPECT_TRUE(Holds(list, "delivered", longest));
    EXPECT_TRUE(Holds(list, "forged99", longest));

    // A pair that alone passes the budget is not recorded and pushes nothing out.
    const size_t before = list.Size();
    list.Add("huge", std::string(PeerList::kMaxNameBytes, 'h'), Source::kDelivery);
    EXPECT_EQ(list.Size(), before);
    EXPECT_FALSE(Holds(list, "huge", std::string(PeerList::kMaxNameBytes, 'h')));
}

namespace {

constexpr const char* kMarkerManager = "hostile_writer_done";

// One record for the owner of the queue, under invented names.
bool WriteRecord(SharePacketQueue& queue, const std::string& src, const std::string& session,
                 uint64_t deadline) {
    SharePacket record;
    record.srcManager = src;
    record.sessionName = session;
    // The ring may be full of long records the owner has not read yet.
    for (;;) {
        {
            MutexLock lock(queue.QueueMutex());
            if (!lock.Held()) return false;
            if (queue.WritePacket(record) != 0) return true;
        }
        if (sessionlink::testing::NowMs() > deadline) return false;
        sessionlink::platform::Thread::Sleep(1);
    }
}

}  // namespace

// args: base name of the queue, count of short invented pairs, count of pairs
// with the longest session name. Also writes pairs without a manager name,
// then a marker pair last.
TEST_ROLE(invent_peers) {
    SharePacketQueue queue;
    if (!queue.Open(args.at(0).c_str())) return kRoleSetUpFailed;
    const size_t shortPairs = std::stoul(args.at(1));
    const size_t longPairs = std::stoul(args.at(2));
    // The longest session names a record carries, each different.
    const std::string longest(kMaxStringField - 4, 'x');
    const uint64_t deadline = sessionlink::testing::NowMs() + 60000;
    for (size_t i = 0; i < shortPairs; ++i) {
        if (!WriteRecord(queue, Nth("invented", i), Nth("s", i), deadline)) return kRoleStepFailed;
        if (i % 10 == 0 && !WriteRecord(queue, "", Nth("nameless", i), deadline))
            return kRoleStepFailed;
    }
    for (size_t i = 0; i < longPairs; ++i) {
        if (!WriteRecord(queue, Nth("invented_long", i), longest + std::to_string(1000 + i),
                         deadline))
            return kRoleStepFailed;
    }
    if (!WriteRecord(queue, kMarkerManager, "end", deadline)) return kRoleStepFailed;
    return queue.Close() ? kRoleOk : kRoleStepFailed;
}

// A manager that has delivered to a live destination is flooded by another
// process with records from invented managers. Its peer list stays within
// both bounds, records no pair without a manager name, and keeps the pair
// it delivered to. Posts keep its send thread busy meanwhile, so that no
// sweep clears the invented pairs (which belong to no live manager) and the
// bound alone must hold.
TEST(PeerBound, AHostileWriterInventingNamesCannotGrowThePeerListPastItsBounds) {
    const std::string name = UniqueName("flooded");
    const std::string destName = UniqueName("dest");
    SessionManager m, dest;
    ASSERT_TRUE(m.Start(name.c_str()));
    ASSERT_TRUE(dest.Start(destName.c_str()));

    std::atomic<bool> stop{false};
    auto post = [&] {
        sessionlink::PacketPtr packet = SharePacket::Make();
        packet->destManager = destName;
        packet->sessionName = "s";
        m.PostPacket(std::move(packet));
    };
    post();
    const Peer delivered{destName, "s"};
    auto peers = [&] { return Internals::Peers(m); };
    auto holds = [&](const Peer& p) {
        const auto now = peers();
        return std::find(now.begin(), now.end(), p) != now.end();
    };
    ASSERT_TRUE(WaitUntil([&] { return holds(delivered); }, kWaitMs));
    std::thread ticker([&] {
        while (!stop) {
            post();
            sessionlink::platform::Thread::Sleep(20);
        }
    });
    const uint32_t sweepsBefore = Internals::Sweeps(m);

    const size_t shortPairs = PeerList::kMaxPeers + 500;
    ChildProcess writer("invent_peers",
                        {RecvQueueBaseName(name), std::to_string(shortPairs), "40"});
    const bool ended = DispatchUntil(
        m, [&] { return writer.Wait(0) != ChildProcess::kNoExit; }, 60000);
    const bool marked = DispatchUntil(
        m,
        [&] {
            return holds(Peer{kMarkerManager, "end"});
        },
        kWaitMs);
    stop = true;
    ticker.join();
    ASSERT_TRUE(ended) << "the writer did not finish" << writer.Output();
    ASSERT_EQ(writer.Wait(0), 0u) << writer.Output();
    ASSERT_TRUE(marked) << "the receiver did not read the writer's last record";

    EXPECT_EQ(Internals::Sweeps(m), sweepsBefore) << "a sweep ran: the bound was not what held";
    const std::vector<Peer> now = peers();
    EXPECT_LE(now.size(), PeerList::kMaxPeers);
    EXPECT_LE(Internals::PeerNameBytes(m), PeerList::kMaxNameBytes);
    EXPECT_TRUE(std::none_of(now.begin(), now.end(), [](const Peer& p) {
        return p.managerName.empty();
    })) << "a pair without a manager name was recorded";
    EXPECT_TRUE(holds(delivered)) << "forged records pushed out a pair this manager delivered to";
    const bool someLong = std::any_of(now.begin(), now.end(), [](const Peer& p) {
        return p.sessionName.size() >= size_t(kMaxStringField);
    });
    EXPECT_TRUE(someLong) << "the long pairs were read and recorded up to the budget";
}
