// What a manager tells of its destinations (SessionManagerGetDestStats) and of
// its own ring (SessionManagerGetStats' snapshots), against destinations in
// other processes that take, drop, vanish, freeze or keep their lock.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/event.h"
#include "support/message_pump.h"
#include "support/raw_queue.h"
#include "support/roles.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace sessionlink::testing {
namespace {

constexpr uint64_t kRingBytes = 0x80000 - 16;

// The counters of SessionManagerDestStats in the order of SESSIONLINK_DEST_*.
std::array<uint64_t, 8> CountsOf(const SessionManagerDestStats& s) {
    return {s.written,  s.droppedRingFull, s.gone,  s.lockTimedOut,
            s.tooLarge, s.cannotTell,      s.other, s.waitsTimedOut};
}

tagSharePacketData Packet(const std::string& dest, const std::vector<uint8_t>& body) {
    tagSharePacketData d{};
    d.version = 1;
    d.destManager = dest.c_str();
    d.sessionName = "in";
    d.dataLen = static_cast<int>(body.size());
    d.data = body.empty() ? nullptr : const_cast<unsigned char*>(body.data());
    return d;
}

// Each way a post can end moves its own counter of its destination, and no
// other: the case posts, flushes, and the destination's counts must be
// exactly the expected ones.
TEST(DestStats, EachOutcomeMovesOnlyItsOwnCounter) {
    struct Case {
        const char* what;
        int outcome;  // the SESSIONLINK_DEST_* expected last
        uint64_t count;
        bool posixOnly;
    };
    const Case cases[] = {
        {"written", SESSIONLINK_DEST_WRITTEN, 10, false},
        {"gone", SESSIONLINK_DEST_GONE, 3, false},
        {"too large", SESSIONLINK_DEST_TOO_LARGE, 1, false},
        {"lock held", SESSIONLINK_DEST_LOCK_TIMED_OUT, 1, false},
        {"wait timed out", SESSIONLINK_DEST_WAIT_TIMED_OUT, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.posixOnly) continue;
#endif
        const std::string what = c.what;
        Manager poster;
        ASSERT_TRUE(poster.Start(UniqueName("poster")));
        Endpoint& out = poster.Open("out");
        const std::string name = UniqueName("dest");
        std::unique_ptr<Destination> dest;
        if (what != "gone") dest = std::make_unique<Destination>(name);
        // Another holder of its queue mutex, for "lock held".
        std::unique_ptr<QueueMutexHolder> holder;
        if (what == "lock held") {
            holder = std::make_unique<QueueMutexHolder>(name);
            ASSERT_TRUE(holder->Held());
        }
        const std::vector<uint8_t> body(what == "too large" ? 600000 : 100, 7);
        tagSharePacketData d = Packet(name, body);
        if (what == "wait timed out") {
#ifndef _WIN32
            dest->Freeze();
            // Filled by posts that wait until one finds no room in time; they
            // count as written, and the last as its time-out (or, when the
            // destination was stopped holding its mutex, that too ends as a
            // time-out of the wait).
            uint64_t filled = 0;
            while (SessionPostPacketWait(out.session, &d, 50)) ++filled;
            SessionManagerDestStats s{};
            s.size = sizeof s;
            ASSERT_TRUE(SessionManagerGetDestStats(poster.handle, name.c_str(), &s));
            EXPECT_EQ(s.written, filled);
            EXPECT_EQ(s.waitsTimedOut, 1u);
            EXPECT_EQ(s.lastOutcome, static_cast<uint64_t>(SESSIONLINK_DEST_WAIT_TIMED_OUT));
            // The frozen ring, as the poster sees it without its lock.
            EXPECT_EQ(s.ringCapacity, kRingBytes);
            EXPECT_EQ(s.ringRecords, filled);
            EXPECT_GE(s.ringBytesUsed, filled * 26);
            EXPECT_LE(s.ringBytesUsed, kRingBytes);
            continue;
#endif
        }
        for (uint64_t i = 0; i < c.count; ++i) ASSERT_TRUE(SessionPostPacket(out.session, &d));
        ASSERT_TRUE(SessionManagerFlush(poster.handle, static_cast<int>(kSoonMs)));
        SessionManagerDestStats s{};
        s.size = sizeof s;
        ASSERT_TRUE(SessionManagerGetDestStats(poster.handle, name.c_str(), &s));
        EXPECT_EQ(s.size, sizeof s);
        std::array<uint64_t, 8> want{};
        want[static_cast<size_t>(c.outcome)] = c.count;
        EXPECT_EQ(CountsOf(s), want);
        EXPECT_EQ(s.lastOutcome, static_cast<uint64_t>(c.outcome));
        EXPECT_LT(s.lastOutcomeAgeMs, 10ull * kSoonMs);
    }
}

#ifndef _WIN32
// A destination that has stopped reading: async posts fill its ring, the
// rest is dropped as ring-full, and the two counts say which is which.
TEST(DestStats, AFrozenDestinationsPostsSplitIntoWrittenAndRingFull) {
    Manager poster;
    ASSERT_TRUE(poster.Start(UniqueName("poster")));
    Endpoint& out = poster.Open("out");
    const std::string name = UniqueName("dest");
    Destination dest(name);
    dest.Freeze();
    const std::vector<uint8_t> body(3000, 1);
    tagSharePacketData d = Packet(name, body);
    constexpr uint64_t kPosts = 400;  // far more than its ring holds
    for (uint64_t i = 0; i < kPosts; ++i) ASSERT_TRUE(SessionPostPacket(out.session, &d));
    ASSERT_TRUE(SessionManagerFlush(poster.handle, static_cast<int>(kSoonMs)));
    SessionManagerDestStats s{};
    s.size = sizeof s;
    ASSERT_TRUE(SessionManagerGetDestStats(poster.handle, name.c_str(), &s));
    EXPECT_GT(s.droppedRingFull, 0u);
    // Stopped while holding its mutex, it makes the rest time out instead.
    EXPECT_EQ(s.written + s.droppedRingFull + s.lockTimedOut, kPosts);
    EXPECT_EQ(s.gone + s.tooLarge + s.cannotTell + s.other + s.waitsTimedOut, 0u);
}
#endif

// The manager's own ring and what waits for its owner thread, while the
// owner does not dispatch: every packet posted to itself is in one or the
// other, and once handed over, in neither.
TEST(DestStats, OwnRingAndWhatWaitsForTheOwnerAreSnapshots) {
    Manager m;
    ASSERT_TRUE(m.Start(UniqueName("self")));
    Endpoint& in = m.Open("in");
    SessionManagerStats s{};
    s.size = sizeof s;
    ASSERT_TRUE(SessionManagerGetStats(m.handle, &s));
    EXPECT_EQ(s.ringCapacity, kRingBytes);
    EXPECT_EQ(s.ringRecords + s.waitingForOwner, 0u);
    constexpr uint64_t kPosts = 100;
    for (uint64_t i = 0; i < kPosts; ++i) ASSERT_TRUE(in.Post(m.name, "in", static_cast<int>(i)));
    ASSERT_TRUE(SessionManagerFlush(m.handle, static_cast<int>(kSoonMs)));
    // The receive worker moves records from the ring as it reads them: the
    // sum holds once it rests.
    EXPECT_TRUE(PollUntil(
        [&] {
            return SessionManagerGetStats(m.handle, &s) &&
                   s.ringRecords + s.waitingForOwner == kPosts;
        },
        kSoonMs))
        << s.ringRecords << " in the ring, " << s.waitingForOwner << " waiting";
    EXPECT_LE(s.ringBytesUsed, kRingBytes);
    ASSERT_TRUE(PumpUntil([&] { return in.packets.size() == kPosts; }, kSoonMs));
    ASSERT_TRUE(SessionManagerGetStats(m.handle, &s));
    EXPECT_EQ(s.ringRecords + s.waitingForOwner, 0u);
    EXPECT_EQ(s.ringBytesUsed, 0u);
}

}  // namespace
}  // namespace sessionlink::testing
