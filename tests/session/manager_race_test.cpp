// Races between a manager's owner thread and other threads, through the
// library's exported functions: posts across the owner's destroy, and
// handlers that stop their own manager (while another thread stops it too),
// destroy their session or the manager, or post, from a packet or a
// send-failure notice. Every round is guarded: a hang ends the process with
// a message instead of stalling the run; a use of freed memory is the
// sanitizers' to report.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/clock.h"

using sessionlink::testing::SleepMs;
using sessionlink::testing::SteadyMs;
using sessionlink::testing::UniqueName;

namespace {

constexpr uint32_t kWaitMs = 10000;

// Ends the process with a message when the guarded scope has not finished
// within timeoutMs: a deadlock fails the test instead of hanging ctest.
class Watchdog {
  public:
    Watchdog(std::string what, uint32_t timeoutMs) {
        guard = std::thread([this, what = std::move(what), timeoutMs] {
            std::unique_lock<std::mutex> hold(lock);
            if (!wake.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return done; })) {
                std::fprintf(stderr, "%s did not finish within %u ms\n", what.c_str(),
                             static_cast<unsigned>(timeoutMs));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        wake.notify_one();
        guard.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
    std::thread guard;
};

// Spins (yielding) until done() holds or timeoutMs pass; done()'s last value.
template <typename Done>
bool SpinUntil(Done&& done, uint32_t timeoutMs) {
    const uint64_t deadline = SteadyMs() + timeoutMs;
    while (!done()) {
        if (SteadyMs() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Dispatches on this (the owner) thread until done() holds or timeoutMs
// pass; a manager that stopped meanwhile (-1) is only waited on.
template <typename Done>
bool DispatchUntil(void* manager, Done&& done, uint32_t timeoutMs) {
    const uint64_t deadline = SteadyMs() + timeoutMs;
    while (!done()) {
        if (SteadyMs() >= deadline) return false;
        if (SessionManagerDispatch(manager, 10) < 0) SleepMs(1);
    }
    return true;
}

}  // namespace

// Ten threads post through one session as fast as they can while the owner
// destroys the session's manager, 1000 times over. A post either queues its
// packet in a manager that is still alive or is refused; none may run inside
// the manager once the destroy has freed it.
TEST(ManagerRaces, PostsRacingTheOwnersDestroyNeverUseTheFreedManager) {
    constexpr int kRounds = 1000;
    constexpr int kPosters = 10;
    const std::string dest = UniqueName("race_nobody");
    tagSharePacketData record{1, dest.c_str(), nullptr, "s", 7, 0, nullptr};

    std::atomic<void*> session{nullptr};
    std::atomic<int> round{0};           // the round posters are to post in
    std::atomic<bool> roundOver{false};  // posters stop posting
    std::atomic<int> idle{0};            // posters done with the round
    std::atomic<int> accepted{0};        // posts that returned true this round
    std::atomic<bool> quit{false};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&] {
            for (int seen = 0;;) {
                if (!SpinUntil([&] { return quit.load() || round.load() != seen; }, 4 * kWaitMs))
                    return;
                if (quit) return;
                seen = round.load();
                void* s = session.load();
                // Yielding between posts leaves the owner its share of a busy
                // machine; the posts still overlap the destroy.
                while (!roundOver.load()) {
                    if (SessionPostPacket(s, &record)) accepted.fetch_add(1);
                    std::this_thread::yield();
                }
                idle.fetch_add(1);
            }
        });
    }

    {
        Watchdog dog("the post/destroy rounds", 120000);
        for (int r = 1; r <= kRounds; ++r) {
            void* m = SessionManagerCreate();
            void* s = SessionCreate();
            ASSERT_NE(m, nullptr);
            ASSERT_NE(s, nullptr);
            ASSERT_TRUE(SessionManagerStart(m, UniqueName("race_post").c_str()));
            ASSERT_TRUE(SessionManagerInitSession(m, s, "s"));
            session = s;
            accepted = 0;
            idle = 0;
            roundOver = false;
            round = r;
            // Every poster is in its loop before the destroy.
            ASSERT_TRUE(SpinUntil([&] { return accepted.load() >= 2 * kPosters; }, kWaitMs));
            SessionManagerDestroy(m);
            roundOver = true;
            ASSERT_TRUE(SpinUntil([&] { return idle.load() == kPosters; }, kWaitMs));
            EXPECT_FALSE(SessionPostPacket(s, &record)) << "round " << r << ": after the destroy";
            SessionDestroy(s);
        }
    }
    quit = true;
    for (auto& t : posters) t.join();
}

namespace {

// What a handler does, from a packet or from a send-failure notice.
enum class Action {
    kStop,            // SessionManagerStop on its manager
    kStopWithSecond,  // the same, while a second thread stops it too
    kDestroySession,  // SessionDestroy on its own session (the caller's reference)
    kDestroySessionAndStop,
    kPost,            // SessionPostPacket through its session
    kDestroyManager,  // SessionManagerDestroy on its manager
};

struct Case {
    const char* label;
    Action action;
    bool notice;  // from a send-failure notice, else from a packet
};

// One round's shared state. The handler runs on the owner thread; the second
// stopper on a thread of its own.
struct Round {
    Action action = Action::kStop;
    void* manager = nullptr;
    void* session = nullptr;
    std::string gone;
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};              // the handler is about to stop
    std::atomic<bool> secondReturned{false};  // the second stopper's Stop returned
    std::atomic<bool> calledAfterStop{false};
    bool postAccepted = false;
    bool sessionDestroyed = false;
    bool managerDestroyed = false;
};

void Act(Round& r) {
    if (r.secondReturned.load()) r.calledAfterStop = true;
    if (r.calls.fetch_add(1) != 0) return;  // only the first call acts
    tagSharePacketData again{1, r.gone.c_str(), nullptr, "s", 7, 0, nullptr};
    switch (r.action) {
        case Action::kStop:
            SessionManagerStop(r.manager);
            break;
        case Action::kStopWithSecond:
            r.go = true;
            SessionManagerStop(r.manager);
            break;
        case Action::kDestroySession:
            SessionDestroy(r.session);
            r.sessionDestroyed = true;
            break;
        case Action::kDestroySessionAndStop:
            SessionDestroy(r.session);
            r.sessionDestroyed = true;
            SessionManagerStop(r.manager);
            break;
        case Action::kPost:
            r.postAccepted = SessionPostPacket(r.session, &again);
            break;
        case Action::kDestroyManager:
            SessionManagerDestroy(r.manager);
            r.managerDestroyed = true;
            break;
    }
}

void SESSIONLINK_CALL OnPacket(void* userData, const tagSharePacketData*) {
    Act(*static_cast<Round*>(userData));
}

void SESSIONLINK_CALL OnNotice(void* userData, const char*) {
    Act(*static_cast<Round*>(userData));
}

class HandlerRaces : public ::testing::TestWithParam<Case> {};

}  // namespace

// 500 rounds of each case: the handler of the first of several packets (or
// notices) acts on its session or manager. No round may hang or touch freed
// memory; after a stop nothing more reaches a handler, and after the second
// thread's Stop returned no handler is entered.
TEST_P(HandlerRaces, AHandlerMayStopDestroyOrPostOnEveryInterleaving) {
    constexpr int kRounds = 500;
    constexpr int kPackets = 4;
    const Case c = GetParam();
    Watchdog dog(std::string("the handler rounds of ") + c.label, 180000);
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        Round r;
        r.action = c.action;
        r.manager = SessionManagerCreate();
        r.session = SessionCreate();
        ASSERT_NE(r.manager, nullptr);
        ASSERT_NE(r.session, nullptr);
        const std::string self = UniqueName("race_handler");
        // Notices: packets to a manager that does not exist.
        r.gone = c.notice ? UniqueName("race_gone") : self;
        ASSERT_TRUE(SessionManagerStart(r.manager, self.c_str()));
        SessionSetUserData(r.session, &r);
        SessionSetRecvPacketHandler(r.session, &OnPacket);
        SessionSetSendFailHandler(r.session, &OnNotice);
        ASSERT_TRUE(SessionManagerInitSession(r.manager, r.session, "s"));

        std::thread second;
        if (c.action == Action::kStopWithSecond) {
            second = std::thread([&r] {
                if (!SpinUntil([&] { return r.go.load(); }, kWaitMs)) return;
                SessionManagerStop(r.manager);
                r.secondReturned = true;
            });
        }
        tagSharePacketData record{1, r.gone.c_str(), nullptr, "s", 7, 0, nullptr};
        for (int p = 0; p < kPackets; ++p) ASSERT_TRUE(SessionPostPacket(r.session, &record));
        // Ends with the first handler call: after a destroy nothing more may be
        // called on the handle.
        const bool acted = DispatchUntil(
            r.manager, [&] { return r.calls.load() > 0; }, kWaitMs);
        if (r.managerDestroyed) {
            // Destroyed from its own handler: the handle is gone, nothing more
            // may be called on it.
            EXPECT_EQ(r.calls.load(), 1);
        } else {
            EXPECT_TRUE(acted) << "the handler never ran";
            const bool stops = c.action == Action::kStop || c.action == Action::kStopWithSecond ||
                               c.action == Action::kDestroySessionAndStop;
            if (stops) {
                // Stopped from the first handler call: the rest is never handed over.
                EXPECT_EQ(SessionManagerDispatch(r.manager, 0), -1);
                EXPECT_EQ(r.calls.load(), 1);
            }
            if (second.joinable()) second.join();
            if (c.action == Action::kPost) {
                EXPECT_TRUE(r.postAccepted) << "a handler's post is accepted";
            }
            SessionManagerStop(r.manager);
            SessionManagerWaitForEnd(r.manager);
            SessionManagerDestroy(r.manager);
        }
        if (second.joinable()) second.join();
        EXPECT_FALSE(r.calledAfterStop) << "a handler ran after another thread's Stop returned";
        if (!r.sessionDestroyed) SessionDestroy(r.session);
        if (::testing::Test::HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ManagerRaces, HandlerRaces,
    ::testing::Values(Case{"StopFromPacket", Action::kStop, false},
                      Case{"StopFromNotice", Action::kStop, true},
                      Case{"StopWithSecondFromPacket", Action::kStopWithSecond, false},
                      Case{"StopWithSecondFromNotice", Action::kStopWithSecond, true},
                      Case{"DestroySessionFromPacket", Action::kDestroySession, false},
                      Case{"DestroySessionFromNotice", Action::kDestroySession, true},
                      Case{"DestroySessionAndStopFromNotice", Action::kDestroySessionAndStop, true},
                      Case{"PostFromNotice", Action::kPost, true},
                      Case{"PostFromPacket", Action::kPost, false},
                      Case{"DestroyManagerFromNotice", Action::kDestroyManager, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });
