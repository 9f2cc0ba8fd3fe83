// Several processes and threads post without pause while the receiver stops
// and a new one starts under the same name, again and again.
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

// args: destination, own manager name, first stream number, threads, event
// that ends the role. Every thread posts tagged packets through one shared
// session, about one a millisecond, whether the destination runs or not.
TEST_ROLE(flood) {
    Manager m;
    if (!m.Start(args[1])) return kRoleSetUpFailed;
    const std::string dest = args[0];
    // Each worker owns one stream, numbered base + t. The test passes p * kThreads as the base, so
    // process 2 with two threads uses streams 4 and 5, and no two processes share one.
    const uint32_t base = std::stoul(args[2]);
    const uint32_t threads = std::stoul(args[3]);
    Endpoint& out = m.Open("out");
    out.keepPackets = false;
    std::atomic<bool> quit{false};
    std::atomic<uint32_t> posted{0};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) {
        // t is copied because the loop changes it; everything else is shared by reference, so the
        // workers must be joined before these locals go away.
        workers.emplace_back([&, t] {
            for (uint32_t seq = 0; !quit && seq < 0xFFFFF; ++seq) {
                int tag = Tag(base + t, seq);
                // seq moves on even when Post fails, so a refused packet leaves a gap in its
                // stream.
                if (out.Post(dest, "bulk", tag, BodyFor(tag))) posted++;
                SleepMs(1);
            }
        });
    }
    Event stop = Event::Open(args[4]);
    if (!stop.Valid()) std::printf("no stop event: runs until the time-out\n");
    bool told = PumpUntil([&] { return stop.IsSet(); }, 8 * kSoonMs);
    // Must come before the joins: a worker leaves its loop early only when it sees this flag.
    quit = true;
    for (auto& w : workers) w.join();
    printf("posted %u, told of %zu failures\n", posted.load(), out.failures.size());
    return told ? kRoleOk : kRoleTimedOut;
}

TEST(Stress, SendersKeepPostingWhileTheReceiverRestartsUnderTheSameName) {
    constexpr uint32_t kProcesses = 3, kThreads = 2, kGenerations = 4;
    std::string name = UniqueName("restart");
    std::vector<std::string> senders;
    for (uint32_t p = 0; p < kProcesses; ++p) senders.push_back(UniqueName("flood"));
    Event stop(UniqueName("stop"));

    // One checker serves all generations, because the senders' sequences run on across restarts.
    // Packets posted while no receiver runs can be lost, hence the allowed gaps.
    StreamChecker checker(/*gapsAllowed=*/true);
    size_t wrongMeta = 0;
    std::string firstWrong;

    std::unique_ptr<Manager> r = std::make_unique<Manager>();
    ASSERT_TRUE(r->Start(name));
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (uint32_t p = 0; p < kProcesses; ++p)
        children.push_back(std::make_unique<ChildProcess>(
            "flood", std::vector<std::string>{name, senders[p], std::to_string(p * kThreads),
                                              std::to_string(kThreads), stop.name}));

    for (uint32_t g = 0; g < kGenerations; ++g) {
        SCOPED_TRACE("generation " + std::to_string(g));
        if (g > 0) {
            r = StartWithRetry(name, kSoonMs);
            ASSERT_NE(r, nullptr) << "no manager could start under the name again";
        }
        Endpoint& bulk = r->Open("bulk");
        bulk.keepPackets = false;
        size_t got = 0, afterStop = 0;
        bool stopped = false;
        // The handler refers to this generation's locals and to r, so the manager is reset before
        // they go out of scope.
        bulk.onPacket = [&](const Received& p) {
            ++got;
            if (stopped) ++afterStop;
            checker.Accept(p);
            // Undoes the numbering given to the children: stream 5 / 2 threads is process 2. The
            // range test on proc precedes senders[proc], so a bad tag cannot index past the end.
            uint32_t proc = StreamOf(p.msgType) / kThreads;
            bool ok = p.thread == r->owner && p.version == 1 && p.dest == name &&
                      p.session == "bulk" && proc < kProcesses && p.src == senders[proc];
            // The count rises for each mismatch, but only the first is described.
            if (!ok && wrongMeta++ == 0)
                firstWrong =
                    "src '" + p.src + "' dest '" + p.dest + "' session '" + p.session + "'";
        };
        EXPECT_TRUE(PumpUntil([&] { return got > 0; }, kSoonMs)) << "nothing arrived";
        PumpFor(400);
        EXPECT_TRUE(r->Stop());
        // Set only once Stop has returned, so a packet dispatched during the call is not held
        // against it. The short pump that follows gives any late dispatch a chance to show.
        stopped = true;
        PumpFor(50);
        ASSERT_TRUE(r->WaitForEnd()) << "WaitForEnd did not return";
        EXPECT_EQ(afterStop, 0u) << "packets dispatched after Stop";
        r.reset();
    }

    // The children flood until this is set, so it has to precede the waits.
    stop.Set();
    for (auto& c : children) {
        uint32_t code = c->Wait(kSoonMs);
        EXPECT_EQ(code, 0u) << c->Output();
    }
    EXPECT_GT(checker.Accepted(), 0u);
    for (const std::string& e : checker.Errors()) ADD_FAILURE() << e;
    EXPECT_EQ(wrongMeta, 0u) << firstWrong;
}

}  // namespace
}  // namespace sessionlink::testing
