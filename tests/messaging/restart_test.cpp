// A manager restarted again and again under one name while another process
// floods it, and a process that keeps an ended manager's receive ring open:
// each Start either runs or, after its bounded wait, says why it could not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/raw_queue.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

// args: destination, own manager name, threads, event that ends the role.
// Every thread posts small tagged packets through one session as fast as
// the manager takes them, whether the destination runs or not; a post
// refused at the outgoing cap yields and tries the same packet again.
TEST_ROLE(restart_flood) {
    Manager m;
    if (!m.Start(args[1])) return kRoleSetUpFailed;
    const std::string dest = args[0];
    const uint32_t threads = std::stoul(args[2]);
    Event stop = Event::Open(args[3]);
    if (!stop.Valid()) return kRoleSetUpFailed;
    Endpoint& out = m.Open("out");
    out.keepPackets = false;
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> posted{0}, refused{0};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // A stream whose sequence numbers are used up gives way to a
            // new one of the same thread.
            for (uint32_t stream = t, seq = 0; !quit;) {
                if (seq > 0xFFFFF) {
                    stream += threads;
                    seq = 0;
                }
                const int tag = Tag(stream, seq);
                if (out.Post(dest, "bulk", tag, BodyFor(tag, BodySizes::kSmall))) {
                    ++seq;
                    posted++;
                } else {
                    refused++;
                    std::this_thread::yield();
                }
            }
        });
    }
    const bool told = PumpUntil([&] { return stop.IsSet(); }, 8 * kSoonMs);
    quit = true;
    for (auto& w : workers) w.join();
    // Every post settled: the count of records written is final.
    const bool flushed = SessionManagerFlush(m.handle, static_cast<int>(kSoonMs));
    SessionManagerStats st{};
    st.size = sizeof st;
    SessionManagerGetStats(m.handle, &st);
    std::printf(
        "posted %llu, refused %llu; ring full %llu, gone %llu, lock %llu, other %llu\n"
        "written=%llu\n",
        static_cast<unsigned long long>(posted.load()),
        static_cast<unsigned long long>(refused.load()), st.droppedRingFull, st.droppedDestGone,
        st.droppedLockTimeout, st.droppedOther, st.written);
    if (!flushed) return kRoleTimedOut;
    return told ? kRoleOk : kRoleTimedOut;
}

// The records a stopped and ended manager took from its ring, whatever became
// of them: handed to a handler, dropped for want of one, discarded at its end
// (read or still in the ring), or found corrupt.
uint64_t RecordsTaken(const Manager& m) {
    SessionManagerStats st{};
    st.size = sizeof st;
    EXPECT_TRUE(SessionManagerGetStats(m.handle, &st));
    return st.handed + st.droppedNoHandler + st.discardedIncoming + st.corruptRecords;
}

// The restarting side: 300 runs under one name (or as many as 90 s allow,
// under the sanitizers or Wine), each dispatching for 10 to 30 ms, while a
// child floods the name. No Start may fail: no manager runs under the name
// when it is called, so whoever still holds the last run's objects is
// waited for. The sender must find each new run: packets keep arriving,
// whole and in order per thread, up to the last run; and every record it
// counts written must be one a run took, none lost to a ring given up.
TEST(Restart, UnderAFloodEveryStartRunsAndTheSenderReachesTheNewRun) {
    constexpr uint32_t kRuns = 300, kThreads = 2;
    constexpr uint64_t kMostMs = 90000;
    const std::string name = UniqueName("restarted");
    Event stop(UniqueName("stop"));
    {
        // The sender floods from before the first run: its first posts find
        // no destination, later ones each run in turn.
        ChildProcess sender("restart_flood",
                            {name, UniqueName("flooder"), std::to_string(kThreads), stop.name});
        ASSERT_TRUE(sender.Started()) << sender.Output();
        StreamChecker checker(/*gapsAllowed=*/true, BodySizes::kSmall);
        uint32_t runs = 0, reached = 0;
        uint64_t longestStartMs = 0;
        uint64_t taken = 0;                  // records the runs took from their rings
        std::map<int, uint32_t> failedWith;  // error code -> Starts failed with it
        std::string firstFailure;
        const uint64_t end = SteadyMs() + kMostMs;
        for (; runs < kRuns && SteadyMs() < end; ++runs) {
            Manager m;
            const uint64_t before = SteadyMs();
            const bool started = m.Start(name);
            const uint64_t took = SteadyMs() - before;
            longestStartMs = std::max(longestStartMs, took);
            if (!started) {
                const int code = SessionLinkGetLastError();
                if (failedWith[code]++ == 0 && firstFailure.empty())
                    firstFailure =
                        "run " + std::to_string(runs) + ": " + SessionLinkErrorString(code) +
                        " after " + std::to_string(took) + " ms, a manager active: " +
                        (SessionManagerCheckDestActive(m.handle, name.c_str()) ? "yes" : "no");
                continue;
            }
            Endpoint& bulk = m.Open("bulk");
            bulk.keepPackets = false;
            size_t got = 0;
            bulk.onPacket = [&](const Received& p) {
                ++got;
                checker.Accept(p);
            };
            PumpFor(10 + runs % 21);
            if (got > 0) ++reached;
            ASSERT_TRUE(m.Stop());
            ASSERT_TRUE(m.WaitForEnd());
            taken += RecordsTaken(m);
        }
        uint32_t failed = 0;
        for (const auto& [code, count] : failedWith) failed += count;
        EXPECT_EQ(failed, 0u) << failed << " of " << runs << " Starts failed; " << firstFailure;
        // The sender still reaches a run that starts after all the others.
        {
            Manager last;
            ASSERT_TRUE(last.Start(name)) << SessionLinkErrorString(SessionLinkGetLastError());
            Endpoint& bulk = last.Open("bulk");
            bulk.keepPackets = false;
            size_t got = 0;
            bulk.onPacket = [&](const Received& p) {
                ++got;
                checker.Accept(p);
            };
            EXPECT_TRUE(PumpUntil([&] { return got > 0; }, kSoonMs))
                << "the sender never reached the run after " << runs << " restarts";
            ASSERT_TRUE(last.Stop());
            ASSERT_TRUE(last.WaitForEnd());
            taken += RecordsTaken(last);
        }
        std::printf(
            "%u runs, %u of them reached by the sender, %zu packets, longest Start %llu ms\n", runs,
            reached, checker.Accepted(), static_cast<unsigned long long>(longestStartMs));
        EXPECT_GT(reached, 0u);
        for (const std::string& e : checker.Errors()) ADD_FAILURE() << e;
        stop.Set();
        ASSERT_EQ(sender.Wait(kSoonMs), 0u) << sender.Output();
        // Each record the sender counts written was taken by one of the runs:
        // dispatched, or discarded by its end, read or still in its ring.
        // None went to a ring that no run read and none was counted twice.
        const std::string out = sender.Output();
        const size_t at = out.find("written=");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(std::stoull(out.substr(at + 8)), taken) << out;
    }
}

// args: manager name, event set once the ring is held, event to let go on,
// milliseconds to hold it after the second event (-1: until the process is
// ended). Opens a running manager's receive ring from outside the library,
// as a sender of another build or a hostile process may, and never looks at
// whether that manager still runs.
TEST_ROLE(ring_holder) {
    std::unique_ptr<RawQueue> ring = std::make_unique<RawQueue>(args[0]);
    Event held = Event::Open(args[1]), release = Event::Open(args[2]);
    if (!ring->Ok() || !held.Valid() || !release.Valid()) return kRoleSetUpFailed;
    const int holdMs = std::stoi(args[3]);
    held.Set();
    if (!release.Wait(8 * kSoonMs)) return kRoleTimedOut;
    if (holdMs < 0) {
        SleepMs(8 * kSoonMs);
        return kRoleTimedOut;
    }
    SleepMs(static_cast<uint32_t>(holdMs));
    ring.reset();
    // Lives on without the ring, so that only the ring's release counts.
    SleepMs(8 * kSoonMs);
    return kRoleOk;
}

struct HolderCase {
    const char* label;
    int holdMs;        // after the old run has ended; -1: never lets go
    bool starts;       // the new run's Start succeeds
    uint32_t leastMs;  // Start took at least this long
};

void PrintTo(const HolderCase& c, std::ostream* out) {
    *out << c.label;
}

class HeldRing : public ::testing::TestWithParam<HolderCase> {};

// A process holds the receive ring of a run that has ended. Start waits for
// it to let go, about a second at most: a holder that lets go within that
// time sees the new run start; one that never does sees Start refuse with
// SESSIONLINK_E_NAME_IN_USE once the wait is over, and a later Start run as
// soon as the holder is gone.
TEST_P(HeldRing, StartWaitsAboutASecondForTheHolderToLetGo) {
    const HolderCase c = GetParam();
    const std::string name = UniqueName("held");
    Event held(UniqueName("held")), release(UniqueName("release"));
    auto old = std::make_unique<Manager>();
    ASSERT_TRUE(old->Start(name));
    ChildProcess holder("ring_holder", {name, held.name, release.name, std::to_string(c.holdMs)});
    ASSERT_TRUE(holder.WaitForSignalOrExit(held, kSoonMs)) << holder.Output();
    old.reset();
    release.Set();

    Manager next;
    const uint64_t before = SteadyMs();
    const bool started = next.Start(name);
    const uint64_t took = SteadyMs() - before;
    const int code = SessionLinkGetLastError();
    EXPECT_EQ(started, c.starts) << SessionLinkErrorString(code) << " after " << took << " ms";
    EXPECT_GE(took, c.leastMs);
    // Bounded: far below what a Start that waited for the holder's end (the
    // role's 120 s) would take, whatever the load.
    EXPECT_LT(took, uint64_t{kSoonMs});
    if (!c.starts) {
        EXPECT_EQ(code, SESSIONLINK_E_NAME_IN_USE) << SessionLinkErrorString(code);
        EXPECT_FALSE(SessionManagerCheckDestActive(next.handle, name.c_str()));
        holder.Kill();
        Manager after;
        EXPECT_TRUE(after.Start(name)) << SessionLinkErrorString(SessionLinkGetLastError());
    }
    holder.Kill();
}

INSTANTIATE_TEST_SUITE_P(Restart, HeldRing,
                         ::testing::Values(HolderCase{"LetsGoAfter300Ms", 300, true, 250},
                                           HolderCase{"NeverLetsGo", -1, false, 800}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sessionlink::testing
