// SessionPostPacketWait across processes: a post that waits for room loses
// nothing to a slow receiver and keeps its order, holds up no other
// destination, and ends in bounded time with its reason when the
// destination dies, freezes, keeps its lock, or the poster's manager stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

uint8_t ByteOf(int seq, size_t i) {
    return static_cast<uint8_t>(seq * 31 + i);
}

std::vector<uint8_t> BodyOf(int seq, size_t length) {
    std::vector<uint8_t> body(length);
    for (size_t i = 0; i < length; ++i) body[i] = ByteOf(seq, i);
    return body;
}

// args: manager name, packets, microseconds per packet, body length, ready
// event, stop event. Receives that many packets (or until told to stop),
// each taking the given time in its handler (a receiver slowed to that
// rate), checks that each is whole and the next in order, and ends: 0 when
// all came whole and in order.
TEST_ROLE(paced_sink) {
    // Retried: a poster still holding the ring of an earlier run under the
    // name lets go of it at its idle sweep, about a second on.
    std::unique_ptr<Manager> started = StartWithRetry(args[0], kSoonMs);
    if (!started) return kRoleSetUpFailed;
    Manager& m = *started;
    const int count = std::stoi(args[1]);
    const int pauseUs = std::stoi(args[2]);
    const size_t length = std::stoul(args[3]);
    Endpoint& in = m.Open("in");
    in.keepPackets = false;
    int next = 0, faults = 0;
    in.onPacket = [&](const Received& r) {
        if (r.msgType != next || r.body != BodyOf(next, length)) {
            if (faults++ < 5)
                std::printf("packet %d: got #%d, %zu bytes\n", next, r.msgType, r.body.size());
        }
        next = r.msgType + 1;
        if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    };
    Event ready = Event::Open(args[4]);
    Event stop = Event::Open(args[5]);
    if (!ready.Valid() || !stop.Valid()) return kRoleSetUpFailed;
    ready.Set();
    if (!PumpUntil([&] { return next >= count || stop.IsSet(); }, 8 * kSoonMs)) {
        std::printf("only %d of %d arrived\n", next, count);
        return kRoleTimedOut;
    }
    std::printf("%d packets, %d faults\n", next, faults);
    return faults == 0 ? kRoleOk : kRoleStepFailed;
}

// A started manager that posts from any thread, and a destination process.
struct Poster {
    Manager m;
    Endpoint* out = nullptr;
    bool Start() {
        if (!m.Start(UniqueName("waiter"))) return false;
        out = &m.Open("out");
        return true;
    }
    // SessionPostPacketWait of packet seq; the code it left.
    bool Post(const std::string& dest, int seq, size_t length, int timeoutMs, int* code = nullptr) {
        const std::vector<uint8_t> body = BodyOf(seq, length);
        tagSharePacketData d{};
        d.version = 1;
        d.destManager = dest.c_str();
        d.sessionName = "in";
        d.msgType = seq;
        d.dataLen = static_cast<int>(body.size());
        d.data = body.empty() ? nullptr : const_cast<unsigned char*>(body.data());
        const bool ok = SessionPostPacketWait(out->session, &d, timeoutMs);
        if (code != nullptr) *code = SessionLinkGetLastError();
        return ok;
    }
};

// A paced_sink process, started and ready, and the event that ends it.
struct Sink {
    Sink(const std::string& name, int count, int pauseUs, size_t length)
        : stop(UniqueName("stop")) {
        Event ready(UniqueName("ready"));
        process = std::make_unique<ChildProcess>(
            "paced_sink",
            std::vector<std::string>{name, std::to_string(count), std::to_string(pauseUs),
                                     std::to_string(length), ready.name, stop.name});
        EXPECT_TRUE(process->WaitForSignalOrExit(ready, kSoonMs)) << process->Output();
    }
    Event stop;
    std::unique_ptr<ChildProcess> process;
};

// A receiver slowed to about 1000 packets a second and a sender whose every
// post waits up to 100 ms. The bodies are large, so that the receiver's
// incoming cap (16 MiB waiting for its owner thread) is soon reached and its
// ring stays full: the sender's posts then wait for each record's room, and
// yet nothing is lost and the order holds.
TEST(WaitingPost, ASlowReceiverLosesNothingAndKeepsTheOrder) {
    Poster p;
    ASSERT_TRUE(p.Start());
    const std::string slowName = UniqueName("slow");
    constexpr int kCount = 1000;
    constexpr size_t kBody = 60000;
    Sink slow(slowName, kCount, 1000, kBody);
    int refused = 0, code = 0;
    for (int seq = 0; seq < kCount && refused == 0; ++seq)
        if (!p.Post(slowName, seq, kBody, 100, &code)) ++refused;
    EXPECT_EQ(refused, 0) << SessionLinkErrorString(code);
    EXPECT_EQ(slow.process->Wait(8 * kSoonMs), 0u) << slow.process->Output();
    SessionManagerStats stats{};
    stats.size = sizeof stats;
    ASSERT_TRUE(SessionManagerGetStats(p.m.handle, &stats));
    EXPECT_EQ(stats.written, static_cast<uint64_t>(kCount));
    EXPECT_EQ(stats.droppedRingFull + stats.waitsTimedOut + stats.waitsRefused, 0u);
}

// A destination that ended and started again under its name: the queue
// the poster had open is of the run that ended (its owner closed the ring),
// and a post that waits reaches the new run.
TEST(WaitingPost, AWaitReachesTheNextRunOfItsDestination) {
    Poster p;
    ASSERT_TRUE(p.Start());
    const std::string name = UniqueName("rerun");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Sink sink(name, 1, 0, 64);
        int code = 0;
        EXPECT_TRUE(p.Post(name, 0, 64, static_cast<int>(kSoonMs), &code))
            << SessionLinkErrorString(code);
        EXPECT_EQ(sink.process->Wait(kSoonMs), 0u) << sink.process->Output();
    }
}

// A destination killed after a waiting post reached it: the next waiting
// post from the same thread sees it gone (and writes nothing into the ring
// nobody reads any more), or, once a new run has started under the name,
// reaches that run. The poster posts nothing in between, so nothing but
// that post's own probe can tell it what happened.
TEST(WaitingPost, ADestinationKilledBetweenTwoWaitingPostsIsSeenAtTheSecond) {
    constexpr int kWaitMs = 300;
    struct Case {
        const char* what;
        bool restarted;  // a new run starts under the name before the second post
    };
    const Case cases[] = {
        {"killed", false},
        {"killed, then started again", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Poster p;
        ASSERT_TRUE(p.Start());
        const std::string name = UniqueName("killed");
        {
            Sink first(name, 1 << 30, 0, 64);
            int code = 0;
            for (int seq = 0; seq < 3; ++seq)
                ASSERT_TRUE(p.Post(name, seq, 64, kWaitMs, &code)) << SessionLinkErrorString(code);
            first.process->Kill();
        }
        std::unique_ptr<Sink> second;
        if (c.restarted) second = std::make_unique<Sink>(name, 1, 0, 64);
        int code = 0;
        const uint64_t start = SteadyMs();
        const bool ok = p.Post(name, 0, 64, 20 * kWaitMs, &code);
        const uint64_t took = SteadyMs() - start;
        if (c.restarted) {
            EXPECT_TRUE(ok) << SessionLinkErrorString(code);
            EXPECT_EQ(second->process->Wait(kSoonMs), 0u) << second->process->Output();
        } else {
            EXPECT_FALSE(ok) << "written to a destination that was killed";
            EXPECT_EQ(code, SESSIONLINK_E_NO_SUCH_OBJECT) << SessionLinkErrorString(code);
            EXPECT_LT(took, 10ull * kWaitMs) << "the post outlasted its bound";
        }
    }
}

#ifndef _WIN32
// While one thread's post waits on a destination that is frozen (stopped,
// its ring full), another thread of the same manager posts to a destination
// that keeps up: its posts, waiting ones too, go on and all arrive before
// the first wait ends; once the frozen one runs again, the waiting post
// goes through.
TEST(WaitingPost, AWaitForOneDestinationHoldsUpNoOther) {
    Poster p;
    ASSERT_TRUE(p.Start());
    const std::string frozenName = UniqueName("frozen"), fastName = UniqueName("fast");
    constexpr int kFastCount = 20000;
    constexpr size_t kBody = 3000;
    Sink frozen(frozenName, 1 << 30, 0, kBody);
    Sink fast(fastName, kFastCount, 0, 64);
    ASSERT_EQ(::kill(static_cast<pid_t>(frozen.process->Pid()), SIGSTOP), 0);
    int filled = 0, code = 0;
    while (p.Post(frozenName, filled, kBody, 50, &code)) ++filled;
    ASSERT_TRUE(code == SESSIONLINK_E_TIMED_OUT || code == SESSIONLINK_E_BUSY);
    std::atomic<bool> waitEnded{false}, waitWrote{false};
    std::thread waiter([&] {
        waitWrote = p.Post(frozenName, filled, kBody, 8 * static_cast<int>(kSoonMs));
        waitEnded = true;
    });
    int fastRefused = 0;
    for (int seq = 0; seq < kFastCount && fastRefused == 0; ++seq)
        if (!p.Post(fastName, seq, 64, static_cast<int>(kSoonMs))) ++fastRefused;
    EXPECT_EQ(fastRefused, 0);
    EXPECT_EQ(fast.process->Wait(8 * kSoonMs), 0u) << fast.process->Output();
    EXPECT_FALSE(waitEnded) << "the frozen destination's wait ended before the other's posts";
    ::kill(static_cast<pid_t>(frozen.process->Pid()), SIGCONT);
    waiter.join();
    EXPECT_TRUE(waitWrote);
    frozen.stop.Set();
    EXPECT_EQ(frozen.process->Wait(kSoonMs), 0u) << frozen.process->Output();
}
#endif

// How a wait ends when it cannot write: each case sets up a destination
// whose ring will not take the record (or that goes), waits, and checks the
// result, its code and that it came in bounded time. The waits are 300 ms;
// "bounded" is judged with room for a loaded machine.
TEST(WaitingPost, AWaitThatCannotWriteEndsInBoundedTimeWithItsReason) {
    constexpr int kWaitMs = 300;
    struct Case {
        const char* what;
        int code;       // the code the wait leaves
        bool deadline;  // the wait lasts until its deadline (else it ends early)
        bool posixOnly;
    };
    const Case cases[] = {
        {"frozen destination, full ring", SESSIONLINK_E_TIMED_OUT, true, true},
        {"destination killed during the wait", SESSIONLINK_E_NO_SUCH_OBJECT, false, true},
        {"destination's queue mutex held", SESSIONLINK_E_BUSY, true, false},
        {"poster's manager stopped during the wait", SESSIONLINK_E_NOT_STARTED, false, true},
        {"poster's manager destroyed during the wait", SESSIONLINK_E_NOT_STARTED, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.posixOnly) continue;
#endif
        const std::string name = c.what;
        auto p = std::make_unique<Poster>();
        ASSERT_TRUE(p->Start());
        const std::string dest = UniqueName("dest");
        Sink destSink(dest, 1 << 30, 0, 3000);
        ChildProcess* sink = destSink.process.get();
        std::unique_ptr<QueueMutexHolder> holder;
        int frozenCode = 0;
        if (name.find("mutex held") != std::string::npos) {
            holder = std::make_unique<QueueMutexHolder>(dest);
            ASSERT_TRUE(holder->Held());
        } else {
#ifndef _WIN32
            // Frozen: its receive worker drains nothing more, and posts fill
            // the ring until one waits in vain.
            ASSERT_EQ(::kill(static_cast<pid_t>(sink->Pid()), SIGSTOP), 0);
            // Stopped as it drained, it keeps its queue mutex too: the waits
            // then end as for a held mutex.
            int written = 0;
            while (p->Post(dest, written, 3000, 50, &frozenCode)) ++written;
            ASSERT_TRUE(frozenCode == SESSIONLINK_E_TIMED_OUT || frozenCode == SESSIONLINK_E_BUSY)
                << SessionLinkErrorString(frozenCode) << " after " << written << " packets";
#endif
        }
        std::thread meddler([&] {
            if (c.deadline) return;
            SleepMs(kWaitMs / 3);
#ifndef _WIN32
            if (name.find("killed") != std::string::npos) sink->Kill();
#endif
            if (name.find("stopped") != std::string::npos) SessionManagerStop(p->m.handle);
            if (name.find("destroyed") != std::string::npos) SessionManagerDestroy(p->m.handle);
        });
        int code = 0;
        const uint64_t start = SteadyMs();
        const bool ok = p->Post(dest, 1, 3000, c.deadline ? kWaitMs : 60 * kWaitMs, &code);
        const uint64_t took = SteadyMs() - start;
        meddler.join();
        if (name.find("destroyed") != std::string::npos) p->m.Forget();
        EXPECT_FALSE(ok);
        EXPECT_EQ(code, c.code == SESSIONLINK_E_TIMED_OUT ? frozenCode : c.code)
            << SessionLinkErrorString(code);
        if (c.deadline) {
            EXPECT_GE(took, static_cast<uint64_t>(kWaitMs) - 1);
        }
        EXPECT_LT(took, 10ull * kWaitMs) << "the wait outlasted its bound";
        if (holder) holder->Release();
#ifndef _WIN32
        ::kill(static_cast<pid_t>(sink->Pid()), SIGCONT);
#endif
        destSink.stop.Set();
        const uint32_t exit = sink->Wait(kSoonMs);
        if (name.find("killed") == std::string::npos) {
            EXPECT_EQ(exit, 0u) << sink->Output();
        }
    }
}

}  // namespace
}  // namespace sessionlink::testing
