// The undelivered-packet handler (SessionSetUndeliveredHandler): each packet a
// manager accepted and then did not write is told once, on the owner thread,
// to the session registered under its sessionName, with the reason its
// destination's counters give; written packets are never told, sessions
// that did not ask are told nothing, and a process in which no session asks
// raises no notice for a drop at all.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

tagSharePacketData Packet(const std::string& dest, const char* session, int msgType,
                          const std::vector<uint8_t>& body) {
    tagSharePacketData d{};
    d.version = 1;
    d.destManager = dest.c_str();
    d.sessionName = session;
    d.msgType = msgType;
    d.dataLen = static_cast<int>(body.size());
    d.data = body.empty() ? nullptr : const_cast<unsigned char*>(body.data());
    return d;
}

// The drop counters of SessionManagerDestStats, indexed by SESSIONLINK_DEST_*
// (the written count at 0 is left out: written packets are never told).
std::array<uint64_t, 7> DropsOf(const SessionManagerDestStats& s) {
    return {0, s.droppedRingFull, s.gone, s.lockTimedOut, s.tooLarge, s.cannotTell, s.other};
}

TEST(Undelivered, EachDroppedPacketIsToldOnceWithItsReasonToTheSessionOfItsName) {
    struct Case {
        const char* what;
        int posts;
        size_t bodyBytes;
        bool posixOnly;
    };
    const Case cases[] = {
        {"written", 10, 100, false},     {"gone", 5, 100, false},
        {"too large", 1, 600000, false}, {"lock held", 2, 100, false},
        {"ring full", 400, 3000, true},  // a frozen destination: far more than its ring holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.posixOnly) continue;
#endif
        const std::string what = c.what;
        Manager poster;
        ASSERT_TRUE(poster.Start(UniqueName("poster")));
        Endpoint& in = poster.Open("in");
        in.TellUndelivered();
        // Posts go through "out" under the name "in": the notices go to the
        // session of the packet's name, as send-failure notices do. Those
        // under the name "quiet", whose session did not ask, are told to
        // nobody.
        Endpoint& out = poster.Open("out");
        Endpoint& quiet = poster.Open("quiet");
        const std::string name = UniqueName("dest");
        std::unique_ptr<Destination> dest;
        if (what != "gone") dest = std::make_unique<Destination>(name);
        std::unique_ptr<QueueMutexHolder> holder;
        if (what == "lock held") {
            holder = std::make_unique<QueueMutexHolder>(name);
            ASSERT_TRUE(holder->Held());
        }
#ifndef _WIN32
        if (what == "ring full") dest->Freeze();
#endif
        const std::vector<uint8_t> body(c.bodyBytes, 7);
        for (int i = 0; i < c.posts; ++i) {
            tagSharePacketData d = Packet(name, "in", i, body);
            ASSERT_TRUE(SessionPostPacket(out.session, &d));
            tagSharePacketData q = Packet(name, "quiet", 1000 + i, body);
            ASSERT_TRUE(SessionPostPacket(out.session, &q));
        }
        ASSERT_TRUE(SessionManagerFlush(poster.handle, static_cast<int>(kSoonMs)));
        SessionManagerDestStats s{};
        s.size = sizeof s;
        ASSERT_TRUE(SessionManagerGetDestStats(poster.handle, name.c_str(), &s));
        const std::array<uint64_t, 7> drops = DropsOf(s);
        uint64_t dropped = 0;
        for (uint64_t n : drops) dropped += n;
        EXPECT_EQ(s.written + dropped, 2u * static_cast<uint64_t>(c.posts));
        if (what == "written") {
            EXPECT_EQ(dropped, 0u);
        }
        if (what != "written" && what != "ring full") {
            EXPECT_EQ(s.written, 0u);
        }
        // Half of the drops are of "in"'s packets (each of its posts was
        // followed by one of "quiet"'s, and a run drops or writes in order:
        // for a full ring, in posts of alternating names, the split is
        // within one).
        ASSERT_TRUE(PumpUntil([&] { return 2 * in.undelivered.size() + 1 >= dropped; }, kSoonMs))
            << in.undelivered.size() << " told of " << dropped << " dropped";
        PumpUntil([] { return false; }, 100);  // nothing more comes
        ASSERT_LE(2 * in.undelivered.size(), dropped + 1);
        std::array<uint64_t, 7> told{};
        int last = -1;
        for (const Undelivered& u : in.undelivered) {
            EXPECT_EQ(u.thread, poster.owner);
            EXPECT_EQ(u.dest, name);
            EXPECT_EQ(u.session, "in");
            EXPECT_GT(u.msgType, last) << "each once, in the order posted";
            EXPECT_LT(u.msgType, c.posts);
            last = u.msgType;
            ASSERT_GE(u.reason, 1);
            ASSERT_LE(u.reason, 6);
            ++told[static_cast<size_t>(u.reason)];
        }
        // Every reason told is one the destination's counters moved for.
        for (size_t r = 1; r < told.size(); ++r)
            EXPECT_LE(2 * told[r], drops[r] + 1) << "reason " << r;
        if (what == "gone") {
            EXPECT_EQ(told[SESSIONLINK_DEST_GONE], 5u);
            // The send-failure handler keeps its meaning.
            EXPECT_FALSE(in.failures.empty());
            EXPECT_FALSE(quiet.failures.empty());
        }
        if (what == "too large") {
            EXPECT_EQ(told[SESSIONLINK_DEST_TOO_LARGE], 1u);
        }
        if (what == "lock held") {
            EXPECT_EQ(told[SESSIONLINK_DEST_LOCK_TIMED_OUT], 2u);
        }
        if (what == "ring full") {
            EXPECT_GT(told[SESSIONLINK_DEST_RING_FULL], 0u);
        }
        EXPECT_TRUE(quiet.undelivered.empty());
    }
}

// args: "ask" or "none", the manager name that runs nowhere. Posts five
// packets to it and prints the manager's noticesRaised once they are settled
// and dispatched.
TEST_ROLE(post_to_nobody) {
    Manager m;
    if (!m.Start(UniqueName("poster"))) return kRoleSetUpFailed;
    Endpoint& in = m.Open("in");
    if (args[0] == "ask") in.TellUndelivered();
    for (int i = 0; i < 5; ++i)
        if (!in.Post(args[1], "in", i)) return kRoleStepFailed;
    if (!SessionManagerFlush(m.handle, static_cast<int>(kSoonMs))) return kRoleTimedOut;
    if (!PumpUntil([&] { return in.failures.size() >= 5; }, kSoonMs)) return kRoleTimedOut;
    PumpUntil([] { return false; }, 100);
    SessionManagerStats s{};
    s.size = sizeof s;
    if (!SessionManagerGetStats(m.handle, &s)) return kRoleStepFailed;
    std::printf("noticesRaised=%llu told=%zu\n", s.noticesRaised, in.undelivered.size());
    return kRoleOk;
}

// Until a session of the process asks, a drop raises no notice beyond the
// send-failure notice: each of the five posts to nobody raises one notice,
// or two once a session asks.
TEST(Undelivered, NoNoticeIsRaisedUntilASessionOfTheProcessAsks) {
    struct Case {
        const char* mode;
        const char* want;
    };
    const Case cases[] = {{"none", "noticesRaised=5 told=0"}, {"ask", "noticesRaised=10 told=5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ChildProcess child("post_to_nobody",
                           std::vector<std::string>{c.mode, UniqueName("nobody")});
        ASSERT_EQ(child.Wait(2 * kSoonMs), 0u) << child.Output();
        EXPECT_NE(child.Output().find(c.want), std::string::npos) << child.Output();
    }
}

}  // namespace
}  // namespace sessionlink::testing
