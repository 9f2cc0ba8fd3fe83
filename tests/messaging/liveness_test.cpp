// Destinations that are not there, or go away: send-failure notices from the
// next delivery and from the idle sweep, and the reuse of a manager's name.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

// The events through which a test steers a "peer" child.
struct PeerEvents {
    Event ready{UniqueName("ready")};      // the peer's manager is started
    Event got{UniqueName("got")};          // it received what it was told to expect
    Event stop{UniqueName("stop")};        // stop the manager, then wait for exit
    Event stopped{UniqueName("stopped")};  // the manager is stopped
    Event quit{UniqueName("quit")};        // end the process

    std::vector<std::string> Args(const std::string& own, const std::string& tellManager,
                                  int expected) const {
        return {own,       tellManager,  ready.name, got.name,
                stop.name, stopped.name, quit.name,  std::to_string(expected)};
    }
};

// A manager in another process. It posts one packet to session "s3" of the
// manager it is told of ("-": none), receives on sessions "s1" and "s2", and
// on request stops its manager while its process lives on.
TEST_ROLE(peer) {
    Manager m;
    if (!m.Start(args[0])) return kRoleSetUpFailed;
    Event ready = Event::Open(args[2]), got = Event::Open(args[3]), stop = Event::Open(args[4]),
          stopped = Event::Open(args[5]), quit = Event::Open(args[6]);
    for (const Event* e : {&ready, &got, &stop, &stopped, &quit})
        if (!e->Valid()) return kRoleSetUpFailed;
    const size_t expected = std::stoul(args[7]);
    Endpoint& s1 = m.Open("s1");
    Endpoint& s2 = m.Open("s2");
    Endpoint& s3 = m.Open("s3");
    if (args[1] != "-" && !s3.Post(args[1], "s3", 33)) return kRoleStepFailed;
    ready.Set();
    bool told = PumpUntil(
        [&] {
            if (s1.packets.size() + s2.packets.size() >= expected) got.Set();
            return stop.IsSet() || quit.IsSet();
        },
        8 * kSoonMs);
    if (!told) return kRoleTimedOut;
    if (stop.IsSet()) {
        m.Stop();
        stopped.Set();
        if (!PumpUntil([&] { return quit.IsSet(); }, 8 * kSoonMs)) {
            std::printf("stopped, but never told to quit\n");
            return kRoleTimedOut;
        }
    }
    return kRoleOk;
}

TEST(SendFailure, PostToANameNoManagerRunsTellsThePostingSessionAndWritesNothing) {
    int silentBefore = silentFailCalls;
    Manager a;
    ASSERT_TRUE(a.Start(UniqueName("poster")));
    Endpoint& s1 = a.Open("s1");
    Endpoint& s2 = a.Open("s2");
    Endpoint& quiet = a.Open("quiet", /*withUserData=*/false);
    std::string ghost = UniqueName("ghost");
    EXPECT_FALSE(SessionManagerCheckDestActive(a.handle, ghost.c_str()));

    ASSERT_TRUE(quiet.Post(ghost, "quiet", 1));
    ASSERT_TRUE(s1.Post(ghost, "s1", 2, std::vector<uint8_t>(100, 7)));
    ASSERT_TRUE(PumpUntil([&] { return !s1.failures.empty(); }, kSoonMs));
    PumpFor(200);
    ASSERT_EQ(s1.failures.size(), 1u);
    EXPECT_EQ(s1.failures[0].name, ghost);
    EXPECT_EQ(s1.failures[0].thread, a.owner);
    EXPECT_TRUE(s1.packets.empty());
    EXPECT_TRUE(s2.failures.empty());
    EXPECT_EQ(silentFailCalls, silentBefore) << "a session without userData was told";

    // Nothing was written or kept open under that name: a manager starts there
    // at once, and the first packet it gets is the next one posted.
    Manager g;
    ASSERT_TRUE(g.Start(ghost));
    Endpoint& in = g.Open("s1");
    ASSERT_TRUE(s1.Post(ghost, "s1", 3));
    ASSERT_TRUE(PumpUntil([&] { return !in.packets.empty(); }, kSoonMs));
    PumpFor(200);
    ASSERT_EQ(in.packets.size(), 1u);
    EXPECT_EQ(in.packets[0].msgType, 3);
    EXPECT_EQ(s1.failures.size(), 1u);
}

enum class Departure { Stop, Kill };

class GoneDestination : public ::testing::TestWithParam<Departure> {};

// Sessions s1 and s2 post to a peer, s3 only hears from it. When the peer
// goes, s1's next post is told at once; while posts keep coming (a ticker)
// no sweep runs, so s2 and s3 hear nothing until posting pauses; then the
// sweep tells each of them once, and later sweeps tell nobody again.
TEST_P(GoneDestination, NextDeliveryReportsItAtOnceAndTheIdleSweepTellsEverySessionOnce) {
    int silentBefore = silentRecvCalls + silentFailCalls;
    Manager a;
    std::string aName = UniqueName("watcher");
    ASSERT_TRUE(a.Start(aName));
    Endpoint& s1 = a.Open("s1");
    Endpoint& s2 = a.Open("s2");
    Endpoint& s3 = a.Open("s3");
    Endpoint& tick = a.Open("tick", /*withUserData=*/false);

    PeerEvents ev;
    std::string dName = UniqueName("dest");
    ChildProcess d("peer", ev.Args(dName, aName, 2));
    ASSERT_TRUE(d.WaitForSignalOrExit(ev.ready, kSoonMs)) << d.Output();
    EXPECT_TRUE(SessionManagerCheckDestActive(a.handle, dName.c_str()));
    ASSERT_TRUE(s1.Post(dName, "s1", 1));
    ASSERT_TRUE(s2.Post(dName, "s2", 2));
    ASSERT_TRUE(PumpUntil([&] { return !s3.packets.empty() && ev.got.IsSet(); }, kSoonMs))
        << d.Output();
    EXPECT_EQ(s3.packets[0].src, dName);

    {
        Ticker ticker(tick, aName, "tick");
        if (GetParam() == Departure::Stop) {
            ev.stop.Set();
            ASSERT_TRUE(PumpUntil([&] { return ev.stopped.IsSet(); }, kSoonMs)) << d.Output();
        } else {
            d.Kill();
        }
        EXPECT_FALSE(SessionManagerCheckDestActive(a.handle, dName.c_str()));

        ASSERT_TRUE(s1.Post(dName, "s1", 3));
        ASSERT_TRUE(PumpUntil([&] { return !s1.failures.empty(); }, kSoonMs));
        EXPECT_EQ(s1.failures[0].name, dName);
        EXPECT_EQ(s1.failures[0].thread, a.owner);
        PumpFor(1500);
        EXPECT_TRUE(s2.failures.empty()) << "told while posts kept the sender busy";
        EXPECT_TRUE(s3.failures.empty()) << "told while posts kept the sender busy";
    }

    ASSERT_TRUE(PumpUntil([&] { return !s2.failures.empty() && !s3.failures.empty(); }, kSoonMs));
    PumpFor(2500);  // two more idle sweeps
    for (Endpoint* e : {&s1, &s2, &s3}) {
        SCOPED_TRACE(e->name);
        ASSERT_EQ(e->failures.size(), 1u);
        EXPECT_EQ(e->failures[0].name, dName);
        EXPECT_EQ(e->failures[0].thread, a.owner);
    }
    EXPECT_EQ(silentRecvCalls + silentFailCalls, silentBefore);

    ev.quit.Set();
    if (GetParam() == Departure::Stop) {
        EXPECT_EQ(d.Wait(kSoonMs), 0u) << d.Output();
    }
}

INSTANTIATE_TEST_SUITE_P(Liveness, GoneDestination,
                         ::testing::Values(Departure::Stop, Departure::Kill), [](const auto& info) {
                             return std::string(info.param == Departure::Stop ? "Stopped"
                                                                              : "ProcessKilled");
                         });

enum class Drop { ByDelivery, BySweep };

class NameReuse : public ::testing::TestWithParam<Drop> {};

// A sender that still holds the receive queue of an ended manager keeps its
// name from being started again; once the sender finds it gone (next
// delivery, or the idle sweep) a new manager starts under that name.
TEST_P(NameReuse, ManagerStartsUnderTheNameOfOneThatEndedOnceSendersDropTheirQueue) {
    Manager a;
    std::string aName = UniqueName("sender");
    ASSERT_TRUE(a.Start(aName));
    Endpoint& s = a.Open("s1");
    Endpoint& tick = a.Open("tick", /*withUserData=*/false);

    PeerEvents ev;
    std::string name = UniqueName("reused");
    ChildProcess first("peer", ev.Args(name, "-", 1));
    ASSERT_TRUE(first.WaitForSignalOrExit(ev.ready, kSoonMs)) << first.Output();
    ASSERT_TRUE(s.Post(name, "s1", 1));
    ASSERT_TRUE(PumpUntil([&] { return ev.got.IsSet(); }, kSoonMs)) << first.Output();

    std::optional<Ticker> ticker;
    if (GetParam() == Drop::ByDelivery) ticker.emplace(tick, aName, "tick");
    first.Kill();
    if (GetParam() == Drop::ByDelivery) {
        ASSERT_TRUE(s.Post(name, "s1", 2));
    }
    ASSERT_TRUE(PumpUntil([&] { return !s.failures.empty(); }, kSoonMs));
    EXPECT_EQ(s.failures[0].name, name);

    std::unique_ptr<Manager> second = StartWithRetry(name, kSoonMs);
    ASSERT_NE(second, nullptr) << "the name stayed taken after the sender was told";
    Endpoint& in = second->Open("s1");
    ASSERT_TRUE(s.Post(name, "s1", 3));
    ASSERT_TRUE(PumpUntil([&] { return !in.packets.empty(); }, kSoonMs));
    EXPECT_EQ(in.packets[0].src, aName);
    EXPECT_EQ(in.packets[0].msgType, 3);
    ticker.reset();
    EXPECT_EQ(s.failures.size(), 1u);

    // The new manager is a peer again: its end is reported too.
    second.reset();
    ASSERT_TRUE(PumpUntil([&] { return s.failures.size() == 2; }, kSoonMs));
    EXPECT_EQ(s.failures[1].name, name);
}

INSTANTIATE_TEST_SUITE_P(Liveness, NameReuse, ::testing::Values(Drop::ByDelivery, Drop::BySweep),
                         [](const auto& info) {
                             return std::string(info.param == Drop::ByDelivery ? "ByNextDelivery"
                                                                               : "ByIdleSweep");
                         });

}  // namespace
}  // namespace sessionlink::testing
