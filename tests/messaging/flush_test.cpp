// SessionManagerFlush across processes: a program that posts, flushes and
// stops at once loses nothing that fit its destinations' rings, and a flush
// that cannot finish says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

// The four destinations share the posts: each ring holds its quarter even if
// its owner read nothing until the sender has gone (5000 records of about 63
// bytes against a ring of 512 KiB), so every packet fits and none may be
// missing.
constexpr int kDestinations = 4;
constexpr int kPerDestination = 5000;

// args: own manager name, then the destinations. Posts kPerDestination
// packets to each in turns (msgType: the sequence number for that
// destination, no body), flushes, and stops at once.
TEST_ROLE(post_flush_stop) {
    Manager m;
    if (!m.Start(args[0])) return kRoleSetUpFailed;
    Endpoint& out = m.Open("out");
    const std::vector<std::string> dests(args.begin() + 1, args.end());
    for (int seq = 0; seq < kPerDestination; ++seq)
        for (const std::string& dest : dests)
            if (!out.Post(dest, "s", seq)) {
                std::printf("post %d to %s refused\n", seq, dest.c_str());
                return kRoleStepFailed;
            }
    if (!SessionManagerFlush(m.handle, 4 * static_cast<int>(kSoonMs))) {
        std::printf("flush failed: %s\n", SessionLinkErrorString(SessionLinkGetLastError()));
        return kRoleStepFailed;
    }
    return m.Stop() && m.WaitForEnd() ? kRoleOk : kRoleStepFailed;
}

TEST(Flush, APosterThatFlushesAndStopsAtOnceLosesNothingThatFit) {
    std::vector<std::unique_ptr<Manager>> dests;
    std::vector<int> got(kDestinations, 0), outOfOrder(kDestinations, 0);
    std::vector<std::string> args{UniqueName("flusher")};
    for (int d = 0; d < kDestinations; ++d) {
        dests.push_back(std::make_unique<Manager>());
        const std::string name = UniqueName("fl");
        ASSERT_TRUE(dests.back()->Start(name));
        args.push_back(name);
        Endpoint& in = dests.back()->Open("s");
        in.keepPackets = false;
        in.onPacket = [&got, &outOfOrder, d](const Received& r) {
            if (r.msgType != got[d]) ++outOfOrder[d];
            ++got[d];
        };
    }
    ChildProcess poster("post_flush_stop", args);
    ASSERT_EQ(poster.Wait(8 * kSoonMs), 0u) << poster.Output();
    // The poster has gone: what it flushed lies in the rings.
    PumpUntil(
        [&] {
            for (int n : got)
                if (n < kPerDestination) return false;
            return true;
        },
        kSoonMs);
    PumpFor(100);
    for (int d = 0; d < kDestinations; ++d) {
        EXPECT_EQ(got[d], kPerDestination) << "destination " << d;
        EXPECT_EQ(outOfOrder[d], 0) << "destination " << d;
    }
}

// A flush that cannot finish in time says so, and says when the manager is
// not running; the packet it waited for is settled once its destination's
// lock wait ends.
TEST(Flush, SaysWhenItTimedOutOrTheManagerIsNotRunning) {
    const std::string frozenName = UniqueName("frozen");
    Event held(UniqueName("held")), release(UniqueName("release")), quit(UniqueName("quit"));
    ChildProcess frozen("frozen_dest", {frozenName, held.name, release.name, quit.name});
    ASSERT_TRUE(frozen.WaitForSignalOrExit(held, kSoonMs)) << frozen.Output();

    Manager m;
    ASSERT_TRUE(m.Start(UniqueName("flush_sender")));
    Endpoint& out = m.Open("out");
    EXPECT_TRUE(SessionManagerFlush(m.handle, 0)) << "nothing was posted";
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_OK);

    // The destination keeps its queue locked: the send worker holds the
    // packet for up to half a second, so a look at once finds it unsettled.
    ASSERT_TRUE(out.Post(frozenName, "in", 1));
    EXPECT_FALSE(SessionManagerFlush(m.handle, 0));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_TIMED_OUT);
    // Without a limit it returns once the lock wait ended and the packet was
    // dropped for it.
    EXPECT_TRUE(SessionManagerFlush(m.handle, -1));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_OK);

    release.Set();
    quit.Set();
    EXPECT_EQ(frozen.Wait(kSoonMs), 0u) << frozen.Output();

    ASSERT_TRUE(m.Stop());
    EXPECT_FALSE(SessionManagerFlush(m.handle, 0));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_NOT_STARTED);
    void* idle = SessionManagerCreate();
    EXPECT_FALSE(SessionManagerFlush(idle, -1)) << "never started: nothing to wait for";
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_NOT_STARTED);
    SessionManagerDestroy(idle);
}

}  // namespace
}  // namespace sessionlink::testing
