// What another process can cost a manager: an owner thread that does not
// pump, a destination that never lets go of its queue mutex, and a process
// squatting on a manager's own queue mutex. Memory stays within the caps and
// every call returns within a bounded time; once the stall ends, traffic
// flows again in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/process_memory.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// args: destination, own manager name, stream number, event that ends the
// role. Posts tagged packets of up to 40 KB, one a millisecond, until told.
TEST_ROLE(steady_flood) {
    Manager m;
    if (!m.Start(args[1])) return kRoleSetUpFailed;
    Endpoint& out = m.Open("out");
    const uint32_t stream = std::stoul(args[2]);
    Event stop = Event::Open(args[3]);
    if (!stop.Valid()) return kRoleSetUpFailed;
    uint32_t seq = 0, refused = 0;
    while (!stop.IsSet() && seq < 0xFFFFF) {
        int tag = Tag(stream, seq++);
        if (!out.Post(args[0], "bulk", tag, BodyFor(tag))) ++refused;
        SleepMs(1);
    }
    // Let the send thread hand over what it still holds.
    PumpFor(300);
    std::printf("posted %u, refused %u\n", seq, refused);
    return kRoleOk;
}

// A receiver whose owner thread is busy for a long time while senders flood
// it: the receive drain stops taking records at the incoming cap and leaves
// them in the ring, so memory stays flat. When the owner pumps again it gets,
// in order per sender, what the list held and then what the ring held.
TEST(Bounds, AnOwnerThreadThatDoesNotPumpKeepsMemoryWithinTheIncomingCap) {
    constexpr uint32_t kSenders = 3;
    constexpr uint32_t kBusySeconds = 30;
    const std::string name = UniqueName("busy_owner");
    Manager r;
    ASSERT_TRUE(r.Start(name));
    Endpoint& bulk = r.Open("bulk");
    bulk.keepPackets = false;
    StreamChecker checker(/*gapsAllowed=*/true);
    std::map<uint32_t, uint32_t> firstSeq;
    size_t receivedBytes = 0;
    bulk.onPacket = [&](const Received& p) {
        checker.Accept(p);
        firstSeq.emplace(StreamOf(p.msgType), SeqOf(p.msgType));
        receivedBytes += p.body.size();
    };

    Event stop(UniqueName("stop"));
    std::vector<std::unique_ptr<ChildProcess>> senders;
    for (uint32_t s = 0; s < kSenders; ++s)
        senders.push_back(std::make_unique<ChildProcess>(
            "steady_flood",
            std::vector<std::string>{name, UniqueName("flooder"), std::to_string(s), stop.name}));

    // The owner thread is busy: nothing is pumped while memory is sampled.
    const size_t before = PrivateMemoryBytes();
    size_t peak = before;
    for (uint32_t second = 0; second < kBusySeconds; ++second) {
        SleepMs(1000);
        peak = std::max(peak, PrivateMemoryBytes());
    }
    stop.Set();
    for (auto& s : senders) EXPECT_EQ(s->Wait(kSoonMs), 0u) << s->Output();

    ASSERT_GT(before, 0u) << "no memory figure from the system";
    EXPECT_LT(peak, 100 * kMiB) << "grew from " << before / kMiB << " MiB";
    // The receive drain stopped at the cap and left records in the ring.
    RawQueue ring(name);
    ASSERT_TRUE(ring.Ok());
    EXPECT_GT(ring.Get(RawQueue::kCount), 0u) << "the ring was drained without bound";

    // Everything the list and the ring held arrives once the owner pumps.
    size_t lastCount = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            bool quiet = checker.Accepted() > 0 && checker.Accepted() == lastCount;
            lastCount = checker.Accepted();
            return quiet;
        },
        kSoonMs));
    PumpFor(500);
    for (const std::string& e : checker.Errors()) ADD_FAILURE() << e;
    EXPECT_EQ(firstSeq.size(), kSenders) << "every sender's packets arrived";
    for (const auto& [stream, seq] : firstSeq)
        EXPECT_EQ(seq, 0u) << "stream " << stream << " lost its first packets";
    // The ring's records followed the list's once the dispatch resumed the
    // receive drain: nothing is left in it.
    EXPECT_EQ(ring.Get(RawQueue::kCount), 0u) << "records stayed in the ring";
    std::printf("received %zu packets, %zu MiB after the pause; peak %zu MiB\n", checker.Accepted(),
                receivedBytes / kMiB, peak / kMiB);
}

// args: destination, own manager name, count. Posts count tagged packets (6 KB
// on average), one every two milliseconds: a flow the ring carries.
TEST_ROLE(metered_sender) {
    Manager m;
    if (!m.Start(args[1])) return kRoleSetUpFailed;
    Endpoint& out = m.Open("out");
    const uint32_t count = std::stoul(args[2]);
    for (uint32_t seq = 0; seq < count; ++seq) {
        int tag = Tag(0, seq);
        if (!out.Post(args[0], "bulk", tag, BodyFor(tag))) return kRoleStepFailed;
        SleepMs(2);
    }
    PumpFor(300);
    return kRoleOk;
}

// An owner thread that is merely slow, pumping every 50 ms, loses nothing of
// a flow the ring can carry: the caps never come into play.
TEST(Bounds, ASlowOwnerThreadLosesNothingOfASteadyFlow) {
    constexpr uint32_t kCount = 1000;
    const std::string name = UniqueName("slow_owner");
    Manager r;
    ASSERT_TRUE(r.Start(name));
    Endpoint& bulk = r.Open("bulk");
    bulk.keepPackets = false;
    StreamChecker checker(/*gapsAllowed=*/false);
    bulk.onPacket = [&](const Received& p) { checker.Accept(p); };
    ChildProcess sender("metered_sender", {name, UniqueName("metered"), std::to_string(kCount)});
    uint64_t deadline = SteadyMs() + 4 * kSoonMs;
    while (checker.Accepted() < kCount && SteadyMs() < deadline) {
        SleepMs(50);
        PumpFor(0);
    }
    EXPECT_EQ(sender.Wait(kSoonMs), 0u) << sender.Output();
    EXPECT_EQ(checker.Accepted(), kCount);
    for (const std::string& e : checker.Errors()) ADD_FAILURE() << e;
}

// args: own manager name, event set once its queue mutex is held, event that
// lets it go, event that ends the role. A destination frozen while it holds
// its own queue mutex, as a deadlocked handler or a debugger would leave it;
// after it lets go it reports how many packets it received.
TEST_ROLE(frozen_dest) {
    Manager m;
    if (!m.Start(args[0])) return kRoleSetUpFailed;
    Endpoint& in = m.Open("in");
    in.keepPackets = false;
    size_t got = 0;
    in.onPacket = [&](const Received&) { ++got; };
    Event held = Event::Open(args[1]), release = Event::Open(args[2]), quit = Event::Open(args[3]);
    RawQueue own(args[0]);
    if (!held.Valid() || !release.Valid() || !quit.Valid() || !own.Ok()) return kRoleSetUpFailed;
    if (!own.Lock(kSoonMs)) return kRoleStepFailed;
    held.Set();
    if (!release.Wait(8 * kSoonMs)) return kRoleTimedOut;
    own.Unlock();
    bool quitting = PumpUntil([&] { return quit.IsSet(); }, 8 * kSoonMs);
    PumpFor(100);
    std::printf("received %zu\n", got);
    if (!quitting) std::printf("let go, but never told to quit\n");
    return quitting ? kRoleOk : kRoleTimedOut;
}

size_t ReportedCount(const std::string& output) {
    size_t at = output.find("received ");
    return at == std::string::npos ? 0 : std::stoul(output.substr(at + 9));
}

// A sender posting to a destination that never lets go of its queue mutex:
// the outgoing list stops at its cap and refuses further posts, packets to a
// healthy destination still arrive, Stop and WaitForEnd return promptly, and
// once the destination lets go, packets to it are delivered again.
TEST(Bounds, ADestinationHoldingItsQueueMutexCostsTheSenderBoundedMemoryAndTime) {
    const std::string frozenName = UniqueName("frozen");
    Event held(UniqueName("held")), release(UniqueName("release")), quit(UniqueName("quit"));
    ChildProcess frozen("frozen_dest", {frozenName, held.name, release.name, quit.name});
    ASSERT_TRUE(frozen.WaitForSignalOrExit(held, kSoonMs)) << frozen.Output();

    Manager healthy;
    ASSERT_TRUE(healthy.Start(UniqueName("healthy")));
    Endpoint& healthyIn = healthy.Open("in");
    healthyIn.keepPackets = false;
    size_t healthyGot = 0;
    healthyIn.onPacket = [&](const Received&) { ++healthyGot; };

    const size_t before = PrivateMemoryBytes();
    {
        auto sender = std::make_unique<Manager>();
        ASSERT_TRUE(sender->Start(UniqueName("sender")));
        Endpoint& out = sender->Open("out");
        const std::vector<uint8_t> big(9000, 0xA5);
        size_t refused = 0, healthyPosted = 0;
        size_t peak = before;
        uint64_t until = SteadyMs() + 4000;
        for (uint32_t i = 0; SteadyMs() < until; ++i) {
            if (!out.Post(frozenName, "in", 1, big)) ++refused;
            if (i % 64 == 0) {
                if (out.Post(healthy.name, "in", 2)) ++healthyPosted;
                peak = std::max(peak, PrivateMemoryBytes());
                PumpFor(0);
            }
        }
        EXPECT_GT(refused, 0u) << "posts beyond the outgoing cap are refused";
        EXPECT_LT(peak - before, 64 * kMiB) << "the outgoing list stays within its cap";
        EXPECT_TRUE(PumpUntil([&] { return healthyGot > 0; }, kSoonMs))
            << "nothing reached the healthy destination";
        std::printf("refused %zu posts; healthy destination got %zu of %zu; grew %zu MiB\n",
                    refused, healthyGot, healthyPosted, (peak - before) / kMiB);

        uint64_t stopAt = SteadyMs();
        EXPECT_TRUE(sender->Stop());
        EXPECT_TRUE(sender->WaitForEnd(5000)) << "WaitForEnd hung on the frozen destination";
        EXPECT_LT(SteadyMs() - stopAt, 5000u);
        sender.reset();
    }

    // After the destination lets go, delivery to it works again.
    Manager again;
    ASSERT_TRUE(again.Start(UniqueName("again")));
    Endpoint& out = again.Open("out");
    ASSERT_TRUE(out.Post(frozenName, "in", 1));  // may meet the mutex still held
    release.Set();
    SleepMs(200);
    constexpr int kAfter = 20;
    for (int i = 0; i < kAfter; ++i) ASSERT_TRUE(out.Post(frozenName, "in", 3));
    PumpFor(1500);
    quit.Set();
    EXPECT_EQ(frozen.Wait(kSoonMs), 0u) << frozen.Output();
    EXPECT_GE(ReportedCount(frozen.Output()), static_cast<size_t>(kAfter)) << frozen.Output();
}

// args: manager name, event set once the mutex is held. Wakes the manager's
// receive worker through its semaphore, then sits on the queue mutex until
// killed.
TEST_ROLE(queue_squatter) {
    RawQueue q(args[0]);
    Event held = Event::Open(args[1]);
    if (!q.Ok() || !held.Valid()) return kRoleSetUpFailed;
    if (!q.Lock(kSoonMs)) return kRoleStepFailed;
    q.Wake();
    held.Set();
    SleepMs(8 * kSoonMs);
    return kRoleOk;
}

// A process that holds a manager's own queue mutex after waking its receive
// worker cannot hold up that manager's Stop, WaitForEnd or destruction.
TEST(Bounds, AProcessSquattingOnTheQueueMutexDoesNotHangShutdown) {
    const std::string name = UniqueName("squatted");
    Event held(UniqueName("held"));
    auto m = std::make_unique<Manager>();
    ASSERT_TRUE(m->Start(name));
    ChildProcess squatter("queue_squatter", {name, held.name});
    ASSERT_TRUE(squatter.WaitForSignalOrExit(held, kSoonMs)) << squatter.Output();
    SleepMs(100);  // the receive worker is now waiting for the mutex

    uint64_t start = SteadyMs();
    EXPECT_TRUE(m->Stop());
    EXPECT_TRUE(m->WaitForEnd(5000)) << "WaitForEnd hung on the squatted mutex";
    m.reset();  // destroys the manager, on its owner thread
    EXPECT_LT(SteadyMs() - start, 5000u);
    squatter.Kill();
}

}  // namespace
}  // namespace sessionlink::testing
