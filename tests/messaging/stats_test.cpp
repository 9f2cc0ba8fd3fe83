// SessionManagerGetStats across processes: each situation moves the counters
// it should, by what it should, and no other; and the struct's size says
// how much of it is filled.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/raw_queue.h"
#include "support/record_bytes.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

constexpr int kBulk = 40000;  // a body that fills a ring in 13 packets

SessionManagerStats StatsOf(void* manager) {
    SessionManagerStats s{};
    s.size = sizeof s;
    EXPECT_TRUE(SessionManagerGetStats(manager, &s));
    return s;
}

// args: own manager name, "pump" or "idle", event set once started, event
// that ends the role. A destination whose owner thread pumps, or never does
// (its receive worker then stops at the incoming cap and its ring fills).
TEST_ROLE(stats_dest) {
    Manager m;
    if (!m.Start(args[0])) return kRoleSetUpFailed;
    Endpoint& in = m.Open("in");
    in.keepPackets = false;
    Event ready = Event::Open(args[2]), quit = Event::Open(args[3]);
    if (!ready.Valid() || !quit.Valid()) return kRoleSetUpFailed;
    ready.Set();
    const bool told = args[1] == "pump" ? PumpUntil([&] { return quit.IsSet(); }, 8 * kSoonMs)
                                        : quit.Wait(8 * kSoonMs);
    return told ? kRoleOk : kRoleTimedOut;
}

// args: destination, session, own manager name, count, body size. Posts the
// packets one at a time, each flushed, and posts again one that found the
// destination's ring full (a sender that floods would otherwise lose most of
// them while the receiver is slow to run), until every one is written or
// nothing more was written for 300 ms (the receiver stopped reading: its
// incoming list is at the cap).
TEST_ROLE(stats_sender) {
    Manager m;
    if (!m.Start(args[2])) return kRoleSetUpFailed;
    Endpoint& out = m.Open("out");
    const int count = std::stoi(args[3]);
    const std::vector<uint8_t> body(std::stoul(args[4]), 0x5A);
    uint64_t lastWrite = SteadyMs();
    for (int i = 0; i < count && SteadyMs() - lastWrite < 300;) {
        const unsigned long long full = StatsOf(m.handle).droppedRingFull;
        if (!out.Post(args[0], args[1], i, body)) return kRoleStepFailed;
        if (!SessionManagerFlush(m.handle, 4 * static_cast<int>(kSoonMs))) return kRoleTimedOut;
        if (StatsOf(m.handle).droppedRingFull != full) {
            SleepMs(1);
            continue;
        }
        lastWrite = SteadyMs();
        ++i;
    }
    return kRoleOk;
}

// args: receiver, "garbage" or "notice". Writes one record into the
// receiver's ring as a broken or hostile sender would: one whose body length
// is negative, or a well-formed send-failure notice (only a manager itself
// may make those).
TEST_ROLE(record_forger) {
    RawQueue q(args[0]);
    if (!q.Ok()) return kRoleSetUpFailed;
    RecordFields f;
    f.dest = args[0];
    f.src = "forger";
    f.session = "in";
    std::vector<uint8_t> record;
    if (args[1] == "notice") {
        f.kind = 3;
        record = EncodeRecord(f);
    } else {
        record = RecordBytes()
                     .U16(1)
                     .Str(f.dest)
                     .Str(f.src)
                     .Str(f.session)
                     .U32(0)
                     .U32(0)
                     .U32(0x80000000u)
                     .Fill(16, 0)
                     .bytes;
    }
    if (!q.Lock()) return kRoleStepFailed;
    const bool put = q.Append(record);
    q.Unlock();
    q.Wake();
    return put ? kRoleOk : kRoleStepFailed;
}

using Field = unsigned long long SessionManagerStats::*;
const std::pair<const char*, Field> kFields[] = {
    {"posted", &SessionManagerStats::posted},
    {"postRefused", &SessionManagerStats::postRefused},
    {"written", &SessionManagerStats::written},
    {"droppedRingFull", &SessionManagerStats::droppedRingFull},
    {"droppedDestGone", &SessionManagerStats::droppedDestGone},
    {"droppedLockTimeout", &SessionManagerStats::droppedLockTimeout},
    {"droppedTooLarge", &SessionManagerStats::droppedTooLarge},
    {"droppedCannotTell", &SessionManagerStats::droppedCannotTell},
    {"droppedOther", &SessionManagerStats::droppedOther},
    {"discardedOutgoing", &SessionManagerStats::discardedOutgoing},
    {"noticesRaised", &SessionManagerStats::noticesRaised},
    {"recordsRead", &SessionManagerStats::recordsRead},
    {"handed", &SessionManagerStats::handed},
    {"droppedNoHandler", &SessionManagerStats::droppedNoHandler},
    {"droppedAtIncomingCap", &SessionManagerStats::droppedAtIncomingCap},
    {"discardedIncoming", &SessionManagerStats::discardedIncoming},
    {"corruptRecords", &SessionManagerStats::corruptRecords},
};

// The bounds a counter's move must fall within.
struct Moved {
    unsigned long long least, most;
};
Moved Exactly(unsigned long long n) {
    return {n, n};
}

// What a situation has at hand: the manager it watches, in this process and
// started, with a session "out" to post through and a session "in" whose
// handlers record; this thread is its owner.
struct Scene {
    Manager& m;
    Endpoint& out;
    Endpoint& in;
    // A destination in another process: started, pumping or idle.
    std::unique_ptr<ChildProcess> Dest(const std::string& name, const char* mode, Event& quit) {
        Event ready(UniqueName("ready"));
        auto child = std::make_unique<ChildProcess>(
            "stats_dest", std::vector<std::string>{name, mode, ready.name, quit.name});
        EXPECT_TRUE(child->WaitForSignalOrExit(ready, kSoonMs)) << child->Output();
        return child;
    }
    // Another process posting to this manager's session.
    void SendFrom(const std::string& session, int count, int bodySize) {
        ChildProcess sender("stats_sender", {m.name, session, UniqueName("sender"),
                                             std::to_string(count), std::to_string(bodySize)});
        EXPECT_EQ(sender.Wait(4 * kSoonMs), 0u) << sender.Output();
    }
    bool Flush() { return SessionManagerFlush(m.handle, 4 * static_cast<int>(kSoonMs)); }
    void PostTo(const std::string& dest, int count, size_t bodySize = 0) {
        const std::vector<uint8_t> body(bodySize, 1);
        for (int i = 0; i < count; ++i) EXPECT_TRUE(out.Post(dest, "in", i, body));
        EXPECT_TRUE(Flush());
    }
    // Pumps until the counter reaches n (or the time is up).
    void PumpUntilCount(Field field, unsigned long long n) {
        PumpUntil([&] { return StatsOf(m.handle).*field >= n; }, kSoonMs);
    }
};

// A destination that ends within its situation may be found gone by the idle
// sweep (about once a second) before the situation is over: the sessions
// that wrote to it are then told.
const std::pair<const std::string, Moved> kSweepMayNotice{"noticesRaised", {0, 1}};

struct Situation {
    const char* name;
    std::function<void(Scene&)> act;
    std::map<std::string, Moved> moves;  // every other counter stays
};

const std::vector<Situation>& Situations() {
    static const std::vector<Situation> table = {
        {"written to a live destination",
         [](Scene& s) {
             const std::string name = UniqueName("live");
             Event quit(UniqueName("quit"));
             auto dest = s.Dest(name, "pump", quit);
             s.PostTo(name, 3);
             quit.Set();
             EXPECT_EQ(dest->Wait(kSoonMs), 0u) << dest->Output();
         },
         {{"posted", Exactly(3)}, {"written", Exactly(3)}, kSweepMayNotice}},
        {"dropped for a ring that stays full",
         [](Scene& s) {
             // The destination's owner never pumps: its receive worker stops
             // at the incoming cap (16 MiB), its ring fills, and the rest of
             // the 600 packets find no room.
             const std::string name = UniqueName("idle");
             Event quit(UniqueName("quit"));
             auto dest = s.Dest(name, "idle", quit);
             for (int batch = 0; batch < 30; ++batch) s.PostTo(name, 20, kBulk);
             quit.Set();
             EXPECT_EQ(dest->Wait(kSoonMs), 0u) << dest->Output();
         },
         {{"posted", Exactly(600)},
          {"written", {1, 599}},
          {"droppedRingFull", {1, 599}},
          kSweepMayNotice}},
        {"dropped for a destination killed since, with a notice",
         [](Scene& s) {
             const std::string name = UniqueName("doomed");
             Event quit(UniqueName("quit"));
             auto dest = s.Dest(name, "pump", quit);
             s.PostTo(name, 1);
             dest->Kill();
             s.PostTo(name, 1);
             // The notice goes to the posting session's namesake here.
             PumpUntil([&] { return !s.in.failures.empty(); }, kSoonMs);
             EXPECT_FALSE(s.in.failures.empty());
         },
         // The idle sweep may find it gone first, and notify on its own.
         {{"posted", Exactly(2)},
          {"written", Exactly(1)},
          {"droppedDestGone", Exactly(1)},
          {"noticesRaised", {1, 2}}}},
        {"dropped for a destination that keeps its queue locked",
         [](Scene& s) {
             const std::string name = UniqueName("frozen");
             Event held(UniqueName("held")), release(UniqueName("release")),
                 quit(UniqueName("quit"));
             ChildProcess frozen("frozen_dest", {name, held.name, release.name, quit.name});
             ASSERT_TRUE(frozen.WaitForSignalOrExit(held, kSoonMs)) << frozen.Output();
             s.PostTo(name, 2);  // the first waits, the second only tries
             release.Set();
             quit.Set();
             EXPECT_EQ(frozen.Wait(kSoonMs), 0u) << frozen.Output();
         },
         {{"posted", Exactly(2)}, {"droppedLockTimeout", Exactly(2)}, kSweepMayNotice}},
        {"dropped as larger than any ring",
         [](Scene& s) {
             const std::string name = UniqueName("live");
             Event quit(UniqueName("quit"));
             auto dest = s.Dest(name, "pump", quit);
             s.PostTo(name, 1, 600000);
             s.PostTo(name, 1);
             quit.Set();
         },
         {{"posted", Exactly(2)},
          {"droppedTooLarge", Exactly(1)},
          {"written", Exactly(1)},
          kSweepMayNotice}},
        {"refused at post, larger than the outgoing cap",
         [](Scene& s) {
             const std::vector<uint8_t> body(17u << 20, 1);
             EXPECT_FALSE(s.out.Post(UniqueName("anyone"), "in", 0, body));
             EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_RESOURCES);
         },
         {{"postRefused", Exactly(1)}}},
        {"received from another process and handed over",
         [](Scene& s) {
             s.SendFrom("in", 3, 10);
             s.PumpUntilCount(&SessionManagerStats::handed, 3);
         },
         {{"recordsRead", Exactly(3)}, {"handed", Exactly(3)}, kSweepMayNotice}},
        {"received for a session nobody registered",
         [](Scene& s) {
             s.SendFrom("nobody", 2, 0);
             s.PumpUntilCount(&SessionManagerStats::droppedNoHandler, 2);
         },
         // A sweep's notice about the sender would find no session either.
         {{"recordsRead", Exactly(2)}, {"droppedNoHandler", {2, 3}}, kSweepMayNotice}},
        {"a record that does not decode",
         [](Scene& s) {
             ChildProcess forger("record_forger", {s.m.name, "garbage"});
             EXPECT_EQ(forger.Wait(kSoonMs), 0u) << forger.Output();
             s.PumpUntilCount(&SessionManagerStats::corruptRecords, 1);
         },
         {{"corruptRecords", Exactly(1)}}},
        {"a forged send-failure notice",
         [](Scene& s) {
             ChildProcess forger("record_forger", {s.m.name, "notice"});
             EXPECT_EQ(forger.Wait(kSoonMs), 0u) << forger.Output();
             s.PumpUntilCount(&SessionManagerStats::corruptRecords, 1);
             EXPECT_TRUE(s.in.failures.empty());
         },
         {{"recordsRead", Exactly(1)}, {"corruptRecords", Exactly(1)}}},
        {"a notice dropped while the owner thread is behind",
         [](Scene& s) {
             // Another process floods this manager while its owner thread
             // does not pump: the receive drain stops at the incoming cap,
             // and a notice raised then is dropped. Pumping drains it all.
             s.SendFrom("in", 1000, kBulk);
             // Once the receive worker has read what it will, records left in
             // the ring show that it stopped at the cap.
             uint64_t read = 0;
             PollUntil(
                 [&] {
                     const uint64_t now = StatsOf(s.m.handle).recordsRead;
                     const bool quiet = now == read;
                     read = now;
                     return quiet;
                 },
                 kSoonMs, 100);
             RawQueue ring(s.m.name);
             ASSERT_TRUE(ring.Ok());
             ASSERT_GT(ring.Get(RawQueue::kCount), 0u) << "the cap was not reached";
             EXPECT_TRUE(s.out.Post(UniqueName("nobody_runs_this"), "out", 0));
             EXPECT_TRUE(s.Flush());
             EXPECT_GE(StatsOf(s.m.handle).droppedAtIncomingCap, 1u);
             uint64_t last = 0;
             PumpUntil(
                 [&] {
                     const uint64_t now = StatsOf(s.m.handle).recordsRead;
                     const bool quiet = now == last;
                     last = now;
                     return quiet && now > 0 && StatsOf(s.m.handle).handed == now;
                 },
                 kSoonMs);
             EXPECT_TRUE(s.out.failures.empty()) << "the dropped notice was handed over";
         },
         {{"posted", Exactly(1)},
          {"droppedDestGone", Exactly(1)},
          // The sweep's notice about the flooding sender, if it came
          // while the list was full, is dropped too.
          {"droppedAtIncomingCap", {1, 2}},
          kSweepMayNotice,
          {"recordsRead", {400, 1000}},
          {"handed", {400, 1000}}}},
    };
    return table;
}

TEST(Stats, EachSituationMovesItsCountersAndNoOther) {
    for (const Situation& situation : Situations()) {
        SCOPED_TRACE(situation.name);
        Manager m;
        ASSERT_TRUE(m.Start(UniqueName("watched")));
        Endpoint& out = m.Open("out");
        Endpoint& in = m.Open("in");
        in.keepPackets = false;
        Scene scene{m, out, in};
        const SessionManagerStats before = StatsOf(m.handle);
        situation.act(scene);
        const SessionManagerStats after = StatsOf(m.handle);
        for (const auto& [name, field] : kFields) {
            const unsigned long long moved = after.*field - before.*field;
            auto want = situation.moves.find(name);
            const Moved bounds = want == situation.moves.end() ? Exactly(0) : want->second;
            EXPECT_TRUE(moved >= bounds.least && moved <= bounds.most)
                << name << " moved by " << moved << ", expected " << bounds.least << ".."
                << bounds.most;
        }
        // Every packet posted was settled in one way.
        unsigned long long settled = 0;
        for (const char* name :
             {"written", "droppedRingFull", "droppedDestGone", "droppedLockTimeout",
              "droppedTooLarge", "droppedCannotTell", "droppedOther", "discardedOutgoing"})
            for (const auto& [field, member] : kFields)
                if (std::strcmp(field, name) == 0) settled += after.*member - before.*member;
        EXPECT_EQ(settled, after.posted - before.posted);
    }
}

// Stop discards what waits: to be sent (behind a packet the send worker
// holds for a locked destination) and to be dispatched (received while the
// owner thread did not pump). Both are counted, and every post is settled.
TEST(Stats, StopCountsWhatItDiscards) {
    Manager m;
    ASSERT_TRUE(m.Start(UniqueName("stopping")));
    Endpoint& out = m.Open("out");
    Endpoint& in = m.Open("in");
    in.keepPackets = false;
    Scene scene{m, out, in};
    scene.SendFrom("in", 5, 0);
    ASSERT_TRUE(PollUntil([&] { return StatsOf(m.handle).recordsRead == 5; }, kSoonMs));

    const std::string name = UniqueName("frozen");
    Event held(UniqueName("held")), release(UniqueName("release")), quit(UniqueName("quit"));
    ChildProcess frozen("frozen_dest", {name, held.name, release.name, quit.name});
    ASSERT_TRUE(frozen.WaitForSignalOrExit(held, kSoonMs)) << frozen.Output();
    ASSERT_TRUE(out.Post(name, "in", 0));
    // The worker takes that one and waits for the lock; these wait behind it.
    SleepMs(200);
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(out.Post(name, "in", i));
    ASSERT_TRUE(m.Stop());
    ASSERT_TRUE(m.WaitForEnd());
    release.Set();
    quit.Set();
    EXPECT_EQ(frozen.Wait(kSoonMs), 0u) << frozen.Output();

    // What waited for the owner: the five packets, and the notice the idle
    // sweep raised if it found the sender gone before Stop.
    const SessionManagerStats s = StatsOf(m.handle);
    EXPECT_EQ(s.discardedIncoming, 5u + s.noticesRaised);
    EXPECT_EQ(s.handed, 0u);
    EXPECT_EQ(s.posted, 21u);
    EXPECT_GE(s.discardedOutgoing, 1u);
    EXPECT_EQ(s.discardedOutgoing + s.droppedLockTimeout, 21u);
}

// The size field: a shorter struct gets the counters that fit it wholly and
// nothing beyond; a longer one learns how much was filled; one too small
// for any counter, or none, is refused.
TEST(Stats, TheSizeSaysHowMuchIsFilled) {
    Manager m;
    ASSERT_TRUE(m.Start(UniqueName("sized")));
    Endpoint& out = m.Open("out");
    ASSERT_TRUE(out.Post(UniqueName("nobody"), "out", 0));
    ASSERT_TRUE(SessionManagerFlush(m.handle, 4 * static_cast<int>(kSoonMs)));

    struct Bigger {
        SessionManagerStats stats;
        unsigned long long later;
    };
    const size_t kFirst = offsetof(SessionManagerStats, posted);
    struct Case {
        size_t size;
        bool ok;
        size_t filled;
    };
    const Case cases[] = {
        {sizeof(SessionManagerStats), true, sizeof(SessionManagerStats)},
        {sizeof(Bigger), true, sizeof(SessionManagerStats)},
        {kFirst + 3 * 8, true, kFirst + 3 * 8},
        {kFirst + 3 * 8 + 5, true, kFirst + 3 * 8},  // ends inside the fourth
        {kFirst + 8, true, kFirst + 8},
        {kFirst + 7, false, 0},
        {0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<unsigned char> memory(sizeof(Bigger) + 16, 0xEE);
        auto* s = reinterpret_cast<SessionManagerStats*>(memory.data());
        s->size = static_cast<unsigned int>(c.size);
        EXPECT_EQ(SessionManagerGetStats(m.handle, s), c.ok);
        if (!c.ok) {
            EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_INVALID_ARGUMENT);
            EXPECT_EQ(s->size, c.size) << "a refusal touches nothing";
            continue;
        }
        EXPECT_EQ(s->size, c.filled);
        EXPECT_EQ(s->reserved, 0u);
        EXPECT_EQ(s->posted, 1u);
        for (size_t i = c.filled; i < memory.size(); ++i)
            ASSERT_EQ(memory[i], 0xEE) << "byte " << i << " beyond what was filled";
    }
    EXPECT_FALSE(SessionManagerGetStats(m.handle, nullptr));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace sessionlink::testing
