// Packets between managers in different processes, through the exported
// functions: what a handler is given, on which thread, in which order, and
// what is dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

// Bytes that include zeros, so that nothing treats a body as a C string.
std::vector<uint8_t> Bytes(size_t n, int seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + seed);
    return v;
}

// How a scripted record hands its body to SessionPostPacket.
enum class BodyForm { Given, ZeroLength, NegativeLength, NullData };

struct Scripted {
    const char* label;
    const char* session;  // null: the record's sessionName pointer is null
    int msgType;
    size_t size;
    BodyForm form;
    const char* arrivesAt;  // the session that must get it; null: none
    bool refused = false;   // SessionPostPacket must return false for it
};

// Posted in this order by the child; the receiver registers "chat", "" and a
// "mute" session without userData, but no "ghost".
const Scripted kScript[] = {
    {"binary body", "chat", 0x12345678, 11, BodyForm::Given, "chat"},
    {"unregistered session", "ghost", 101, 5, BodyForm::Given, nullptr},
    {"session without userData", "mute", 102, 5, BodyForm::Given, nullptr},
    {"dataLen 0 with data", "chat", -5, 16, BodyForm::ZeroLength, "chat"},
    // Undeliverable records are refused at the post and never arrive.
    {"negative dataLen", "chat", 103, 16, BodyForm::NegativeLength, nullptr, true},
    {"null data with dataLen", "chat", 104, 16, BodyForm::NullData, nullptr, true},
    {"null session name", nullptr, 105, 3, BodyForm::Given, nullptr, true},
    {"empty session name", "", 107, 3, BodyForm::Given, ""},
    {"large body", "chat", 106, 30000, BodyForm::Given, "chat"},
};

// args: own manager name, destination manager name, event that ends the role.
TEST_ROLE(scripted_poster) {
    Manager m;
    if (!m.Start(args[0])) return kRoleSetUpFailed;
    Endpoint& poster = m.Open("poster");
    int i = 0;
    for (const Scripted& s : kScript) {
        std::vector<uint8_t> body = Bytes(s.size, i++);
        tagSharePacketData d{};
        d.version = 7;  // not carried: packets leave with version 1
        d.destManager = args[1].c_str();
        d.srcManager = "forged-source";  // replaced by the sending manager's name
        d.sessionName = s.session;
        d.msgType = s.msgType;
        d.data = s.form == BodyForm::NullData ? nullptr : body.data();
        d.dataLen = s.form == BodyForm::ZeroLength       ? 0
                    : s.form == BodyForm::NegativeLength ? -3
                                                         : static_cast<int>(body.size());
        if (SessionPostPacket(poster.session, &d) == s.refused) return kRoleStepFailed;
    }
    Event done = Event::Open(args[2]);
    if (!done.Valid()) return kRoleSetUpFailed;
    bool ended = PumpUntil([&] { return done.IsSet(); }, 4 * kSoonMs);
    return ended ? kRoleOk : kRoleTimedOut;
}

TEST(Delivery, PacketsReachTheNamedSessionOnTheOwnerThreadAsPosted) {
    int silentBefore = silentRecvCalls;
    Manager a;
    std::string name = UniqueName("dlv");
    ASSERT_TRUE(a.Start(name));
    Endpoint& chat = a.Open("chat");
    Endpoint& unnamed = a.Open("");
    a.Open("mute", /*withUserData=*/false);
    // Named like the child's own posting session: sessions are matched on the
    // packet's session name, not the poster's.
    Endpoint& poster = a.Open("poster");

    std::vector<int> order;  // msgTypes in dispatch order, across sessions
    chat.onPacket = [&](const Received& r) { order.push_back(r.msgType); };
    unnamed.onPacket = chat.onPacket;

    std::vector<int> expectedOrder;
    for (const Scripted& s : kScript)
        if (s.arrivesAt != nullptr) expectedOrder.push_back(s.msgType);

    Event done(UniqueName("done"));
    std::string sender = UniqueName("poster");
    ChildProcess child("scripted_poster", {sender, name, done.name});
    ASSERT_TRUE(child.Started());
    bool all = PumpUntil([&] { return order.size() >= expectedOrder.size(); }, kSoonMs);
    PumpFor(200);  // room for anything that must not come
    done.Set();
    EXPECT_EQ(child.Wait(kSoonMs), 0u) << child.Output();
    ASSERT_TRUE(all) << "received " << order.size() << " of " << expectedOrder.size();

    EXPECT_EQ(order, expectedOrder);
    EXPECT_TRUE(poster.packets.empty());
    EXPECT_EQ(silentRecvCalls, silentBefore) << "a session without userData was called";

    size_t nextChat = 0, nextUnnamed = 0;
    int i = 0;
    for (const Scripted& s : kScript) {
        std::vector<uint8_t> given = Bytes(s.size, i++);
        if (s.arrivesAt == nullptr) continue;
        SCOPED_TRACE(s.label);
        Endpoint& at = std::string(s.arrivesAt).empty() ? unnamed : chat;
        size_t& next = &at == &chat ? nextChat : nextUnnamed;
        ASSERT_LT(next, at.packets.size());
        const Received& r = at.packets[next++];
        EXPECT_EQ(r.thread, a.owner);
        EXPECT_EQ(r.version, 1);
        EXPECT_EQ(r.dest, name);
        EXPECT_EQ(r.src, sender);
        EXPECT_EQ(r.session, s.arrivesAt);
        EXPECT_EQ(r.msgType, s.msgType);
        EXPECT_EQ(r.body, s.form == BodyForm::Given ? given : std::vector<uint8_t>{});
        EXPECT_TRUE(r.dataNullIffEmpty);
    }
}

TEST(Delivery, PacketToItsOwnManagerIsDispatchedLikeAnyOther) {
    Manager a;
    std::string name = UniqueName("self");
    ASSERT_TRUE(a.Start(name));
    Endpoint& self = a.Open("self");
    ASSERT_TRUE(self.Post(name, "self", 42, Bytes(300, 1)));
    ASSERT_TRUE(PumpUntil([&] { return !self.packets.empty(); }, kSoonMs));
    const Received& r = self.packets[0];
    EXPECT_EQ(r.thread, a.owner);
    EXPECT_EQ(r.src, name);
    EXPECT_EQ(r.dest, name);
    EXPECT_EQ(r.msgType, 42);
    EXPECT_EQ(r.body, Bytes(300, 1));
    EXPECT_TRUE(self.failures.empty());
}

// Streams of tagged packets, acknowledged by the receiver (an acknowledgement
// covers its packet and those before it), so that a sender never has more
// than windowBytes of records in flight: the receiver's ring (shared by
// every stream) then never fills and nothing may be lost. Within the window
// a thread posts without pause. args: destination, own manager name, process
// index, threads, packets per thread, window in bytes, and optionally the
// body sizes (a BodySizes value, mixed by default).
TEST_ROLE(stream_sender) {
    const std::string& dest = args[0];
    const std::string& own = args[1];
    const uint32_t proc = std::stoul(args[2]);
    const uint32_t threads = std::stoul(args[3]);
    const uint32_t count = std::stoul(args[4]);
    const uint64_t window = std::stoull(args[5]);
    const BodySizes sizes =
        args.size() > 6 ? static_cast<BodySizes>(std::stoi(args[6])) : BodySizes::kMixed;
    const std::string bulk = "bulk";

    Manager m;
    if (!m.Start(own)) return kRoleSetUpFailed;
    auto acked = std::make_unique<std::atomic<uint32_t>[]>(threads);
    Endpoint& ack = m.Open("ack");
    ack.keepPackets = false;
    ack.onPacket = [&](const Received& r) {
        uint32_t t = StreamOf(r.msgType) - proc * threads;
        if (t < threads && SeqOf(r.msgType) + 1 > acked[t]) acked[t] = SeqOf(r.msgType) + 1;
    };
    std::vector<Endpoint*> posters;
    for (uint32_t t = 0; t < threads; ++t) posters.push_back(&m.Open("post" + std::to_string(t)));

    std::atomic<uint32_t> finished{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const uint32_t stream = proc * threads + t;
            std::vector<uint64_t> cum(count + 1, 0);  // record bytes before each seq
            for (uint32_t s = 0; s < count; ++s)
                cum[s + 1] = cum[s] + kRecordOverhead + dest.size() + own.size() + bulk.size() +
                             SizeFor(s, sizes);
            for (uint32_t s = 0; s < count && !failed; ++s) {
                uint64_t deadline = SteadyMs() + 4 * kSoonMs;
                for (;;) {
                    uint32_t a = acked[t];
                    if (a == s || cum[s + 1] - cum[a] <= window) break;
                    if (SteadyMs() > deadline) {
                        printf("stream %u: no ack beyond %u while posting %u\n", stream, a, s);
                        failed = true;
                        break;
                    }
                    SleepMs(1);
                }
                int tag = Tag(stream, s);
                if (!failed && !posters[t]->Post(dest, bulk, tag, BodyFor(tag, sizes)))
                    failed = true;
            }
            finished++;
        });
    }
    bool allAcked = PumpUntil(
        [&] {
            if (failed || finished < threads) return failed.load();
            for (uint32_t t = 0; t < threads; ++t)
                if (acked[t] < count) return false;
            return true;
        },
        8 * kSoonMs);
    failed = failed || !allAcked;
    for (auto& w : workers) w.join();
    for (uint32_t t = 0; t < threads; ++t)
        if (acked[t] < count)
            printf("stream %u: acked %u of %u\n", proc * threads + t, acked[t].load(), count);
    return failed ? kRoleStepFailed : kRoleOk;
}

TEST(Delivery, ThousandsOfMixedPacketsFromSeveralProcessesArriveWholeAndInOrder) {
    constexpr uint32_t kProcesses = 3, kThreads = 2, kCount = 600, kStreams = kProcesses * kThreads;
    // Six streams of at most 60000 bytes in flight, plus the room a wrap can
    // waste, stay well inside the 0x7FFF0-byte ring.
    constexpr uint32_t kWindow = 60000;

    Manager r;
    std::string name = UniqueName("bulk");
    ASSERT_TRUE(r.Start(name));
    Endpoint& bulk = r.Open("bulk");
    bulk.keepPackets = false;
    std::vector<std::string> senders;
    for (uint32_t p = 0; p < kProcesses; ++p) senders.push_back(UniqueName("sender"));

    StreamChecker checker(/*gapsAllowed=*/false);
    size_t wrongMeta = 0;
    std::string firstWrong;
    bulk.onPacket = [&](const Received& p) {
        checker.Accept(p);
        uint32_t proc = StreamOf(p.msgType) / kThreads;
        bool ok = p.thread == r.owner && p.version == 1 && p.dest == name && p.session == "bulk" &&
                  proc < kProcesses && p.src == senders[proc];
        if (!ok && wrongMeta++ == 0)
            firstWrong = "src '" + p.src + "' dest '" + p.dest + "' session '" + p.session + "'";
        bulk.Post(p.src, "ack", p.msgType);
    };

    std::vector<std::unique_ptr<ChildProcess>> children;
    for (uint32_t p = 0; p < kProcesses; ++p)
        children.push_back(std::make_unique<ChildProcess>(
            "stream_sender",
            std::vector<std::string>{name, senders[p], std::to_string(p), std::to_string(kThreads),
                                     std::to_string(kCount), std::to_string(kWindow)}));
    auto aChildFailed = [&] {
        for (auto& c : children) {
            uint32_t code = c->Wait(0);
            if (code != ChildProcess::kNoExit && code != 0) return true;
        }
        return false;
    };
    PumpUntil([&] { return checker.Accepted() >= kStreams * kCount || aChildFailed(); },
              8 * kSoonMs);
    // Senders end once every packet is acknowledged; keep pumping so that the
    // last acknowledgements go out.
    for (auto& c : children) {
        PumpUntil([&] { return c->Wait(0) != ChildProcess::kNoExit; }, kSoonMs);
        EXPECT_EQ(c->Wait(0), 0u) << c->Output();
    }

    EXPECT_EQ(checker.Accepted(), kStreams * kCount);
    for (const std::string& e : checker.Errors()) ADD_FAILURE() << e;
    for (uint32_t s = 0; s < kStreams; ++s) EXPECT_EQ(checker.Next(s), kCount) << "stream " << s;
    EXPECT_EQ(wrongMeta, 0u) << firstWrong;
}

// Floods from several processes, each thread posting as fast as its window
// lets it: every window together fills at most half of the receiver's ring
// (a wrap can waste up to one record at its end), so the ring always has room
// and nothing may be lost, reordered or damaged, however the senders group
// their records and the receiver drains them. Acknowledged a quarter window
// at a time, so that many records are in flight at once.
struct FloodCase {
    const char* label;
    BodySizes sizes;
    uint32_t processes;
    uint32_t threads;
    uint32_t count;  // packets per thread
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.label;
}

class Flood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(Flood, EverySendersPacketsArriveWholeAndInOrderWhileTheRingHasRoom) {
    const FloodCase& c = GetParam();
    const uint32_t streams = c.processes * c.threads;
    const uint32_t window = (RawQueue::kRingSize / 2) / streams;
    Manager r;
    const std::string name = UniqueName("flood_dest");
    ASSERT_TRUE(r.Start(name));
    Endpoint& bulk = r.Open("bulk");
    bulk.keepPackets = false;
    std::vector<std::string> senders;
    for (uint32_t p = 0; p < c.processes; ++p) senders.push_back(UniqueName("flood_src"));

    // The longest record of the case, for the acknowledgement step.
    size_t longest = 0;
    for (uint32_t s = 0; s < 64; ++s) longest = std::max(longest, SizeFor(s, c.sizes));
    longest += kRecordOverhead + name.size() + senders[0].size() + std::string("bulk").size();
    const uint32_t ackEvery = std::max<uint32_t>(1, static_cast<uint32_t>(window / longest / 4));

    StreamChecker checker(/*gapsAllowed=*/false, c.sizes);
    size_t wrongMeta = 0;
    bulk.onPacket = [&](const Received& p) {
        checker.Accept(p);
        const uint32_t proc = StreamOf(p.msgType) / c.threads;
        if (p.thread != r.owner || proc >= c.processes || p.src != senders[proc] ||
            p.session != "bulk")
            ++wrongMeta;
        const uint32_t seq = SeqOf(p.msgType);
        if ((seq + 1) % ackEvery == 0 || seq + 1 == c.count) bulk.Post(p.src, "ack", p.msgType);
    };

    std::vector<std::unique_ptr<ChildProcess>> children;
    for (uint32_t p = 0; p < c.processes; ++p)
        children.push_back(std::make_unique<ChildProcess>(
            "stream_sender",
            std::vector<std::string>{name, senders[p], std::to_string(p), std::to_string(c.threads),
                                     std::to_string(c.count), std::to_string(window),
                                     std::to_string(static_cast<int>(c.sizes))}));
    auto aChildFailed = [&] {
        for (auto& child : children) {
            uint32_t code = child->Wait(0);
            if (code != ChildProcess::kNoExit && code != 0) return true;
        }
        return false;
    };
    PumpUntil([&] { return checker.Accepted() >= streams * c.count || aChildFailed(); },
              8 * kSoonMs);
    for (auto& child : children) {
        PumpUntil([&] { return child->Wait(0) != ChildProcess::kNoExit; }, kSoonMs);
        EXPECT_EQ(child->Wait(0), 0u) << child->Output();
    }

    EXPECT_EQ(checker.Accepted(), streams * c.count);
    for (const std::string& e : checker.Errors()) ADD_FAILURE() << e;
    for (uint32_t s = 0; s < streams; ++s) EXPECT_EQ(checker.Next(s), c.count) << "stream " << s;
    EXPECT_EQ(wrongMeta, 0u);
}

INSTANTIATE_TEST_SUITE_P(Delivery, Flood,
                         ::testing::Values(FloodCase{"small", BodySizes::kSmall, 3, 2, 3000},
                                           FloodCase{"large", BodySizes::kLarge, 3, 2, 150}),
                         [](const auto& info) { return std::string(info.param.label); });

// A record the destination cannot take (no room in its ring, or a name
// longer than a record may carry) is dropped without a notice, and does not
// hold up the next one, which is delivered.
struct NoRoomCase {
    const char* label;
    bool fillRing;       // fill the ring from outside, leaving kLeft bytes
    size_t lostBody;     // body of the packet that must be lost
    size_t lostNameLen;  // its session name, when not "in": longer than a record may carry
};
constexpr uint32_t kLeft = 10000;

class NoRoom : public ::testing::TestWithParam<NoRoomCase> {};

TEST_P(NoRoom, PacketIsLostWithoutNoticeAndALaterOneThatFitsArrives) {
    const NoRoomCase& c = GetParam();
    Manager r;
    std::string rName = UniqueName("full");
    ASSERT_TRUE(r.Start(rName));
    Endpoint& in = r.Open("in");
    Endpoint& filler = r.Open("filler");
    Manager s;
    std::string sName = UniqueName("poster");
    ASSERT_TRUE(s.Start(sName));
    Endpoint& out = s.Open("out");

    size_t fillerBody = 0;
    if (c.fillRing) {
        // The receiver is fresh, so its receive thread sleeps on the queue's
        // semaphore; a record put there without releasing it stays put until
        // the next successful write wakes the receiver.
        RawQueue q(rName);
        ASSERT_TRUE(q.Ok());
        ASSERT_TRUE(q.Lock());
        RecordFields f;
        f.dest = rName;
        f.src = "outsider";
        f.session = "filler";
        f.msgType = 1;
        fillerBody = RawQueue::kRingSize - kLeft - EncodeRecord(f).size();
        f.body = Bytes(fillerBody, 9);
        EXPECT_TRUE(q.Append(EncodeRecord(f)));
        q.Unlock();
    }
    std::string lostName = c.lostNameLen == 0 ? "in" : std::string(c.lostNameLen, 'n');
    ASSERT_TRUE(out.Post(rName, lostName, 1, Bytes(c.lostBody, 1)));
    ASSERT_TRUE(out.Post(rName, "in", 2, Bytes(100, 2)));
    ASSERT_TRUE(PumpUntil([&] { return !in.packets.empty(); }, kSoonMs));
    PumpFor(300);

    ASSERT_EQ(in.packets.size(), 1u);
    EXPECT_EQ(in.packets[0].msgType, 2);
    EXPECT_EQ(in.packets[0].body, Bytes(100, 2));
    EXPECT_TRUE(out.failures.empty()) << "a lost packet raised a notice";
    ASSERT_EQ(filler.packets.size(), c.fillRing ? 1u : 0u);
    if (c.fillRing) {
        EXPECT_EQ(filler.packets[0].body.size(), fillerBody);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Delivery, NoRoom,
    ::testing::Values(NoRoomCase{"RecordLongerThanTheRing", false, RawQueue::kRingSize + 1, 0},
                      NoRoomCase{"RingFull", true, 2 * kLeft, 0},
                      NoRoomCase{"NameLongerThanARecordCarries", false, 10, 0x10001}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Lifecycle, PacketsThatArriveAfterStopReachNoHandlerAndWaitForEndReturns) {
    Manager r;
    std::string rName = UniqueName("stopping");
    ASSERT_TRUE(r.Start(rName));
    Endpoint& in = r.Open("in");
    Manager s;
    std::string sName = UniqueName("poster");
    ASSERT_TRUE(s.Start(sName));
    Endpoint& out = s.Open("out");
    RawQueue q(rName);
    ASSERT_TRUE(q.Ok());

    // This thread owns the receiver and does not pump: what the receive thread
    // drains out of the ring waits for dispatch.
    constexpr int kPosted = 20;
    constexpr size_t kBody = 500;
    for (int i = 0; i < kPosted; ++i) ASSERT_TRUE(out.Post(rName, "in", i, Bytes(kBody, i)));
    const uint32_t allWritten =
        kPosted * static_cast<uint32_t>(kRecordOverhead + rName.size() + sName.size() + 2 + kBody);
    uint64_t deadline = SteadyMs() + kSoonMs;
    bool drained = false;
    while (!drained && SteadyMs() < deadline) {
        ASSERT_TRUE(q.Lock());
        drained = q.Get(RawQueue::kWritePos) == allWritten && q.Get(RawQueue::kCount) == 0;
        q.Unlock();
        if (!drained) SleepMs(10);
    }
    ASSERT_TRUE(drained) << "writePos " << q.Get(RawQueue::kWritePos) << " of " << allWritten
                         << ", count " << q.Get(RawQueue::kCount);
    // The writes left wake-ups behind (up to the semaphore's maximum) that
    // would make the receive thread run turns of its own around Stop; one
    // that had drained just before the records below and ended just after
    // Stop would leave no last turn for them. Take those wake-ups, then let a
    // turn already under way end in the next wait, so that Stop's release is
    // the one that wakes it.
    ASSERT_TRUE(q.Lock());
    q.TakeWakes();
    q.Unlock();
    SleepMs(200);
    // And three records still in the ring when Stop comes.
    ASSERT_TRUE(q.Lock());
    for (int i = 0; i < 3; ++i) {
        RecordFields f;
        f.dest = rName;
        f.src = sName;
        f.session = "in";
        f.msgType = 100 + i;
        EXPECT_TRUE(q.Append(EncodeRecord(f)));
    }
    q.Unlock();

    ASSERT_TRUE(r.Stop());
    PumpFor(500);
    EXPECT_TRUE(in.packets.empty()) << in.packets.size() << " packets dispatched after Stop";
    ASSERT_TRUE(r.WaitForEnd());
    EXPECT_EQ(q.Get(RawQueue::kCount), 0u) << "the last drain did not take what was in the ring";
    PumpFor(200);
    EXPECT_TRUE(in.packets.empty());

    // The caller's own reference outlives Stop, but the session no longer posts.
    EXPECT_FALSE(in.Post(sName, "out", 1));
}

}  // namespace
}  // namespace sessionlink::testing
