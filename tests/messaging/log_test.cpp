// The log handler across processes: each rare event reaches it once (once
// per episode for the caps), at its level and not below the level asked
// for, with a text that names what it is about; and the setter's promises.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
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

struct Logged {
    int level;
    int event;
    std::string text;
};

// What the handler was told, from whichever thread told it.
class Journal {
  public:
    static void SESSIONLINK_CALL Handler(void* userData, int level, int event, const char* text) {
        auto* journal = static_cast<Journal*>(userData);
        std::lock_guard<std::mutex> held(journal->lock);
        journal->entries.push_back({level, event, text});
    }
    // Entries of that event whose text names `about`.
    size_t Count(int event, const std::string& about) {
        std::lock_guard<std::mutex> held(lock);
        size_t n = 0;
        for (const Logged& e : entries)
            if (e.event == event && e.text.find(about) != std::string::npos) ++n;
        return n;
    }
    std::vector<Logged> All() {
        std::lock_guard<std::mutex> held(lock);
        return entries;
    }

  private:
    std::mutex lock;
    std::vector<Logged> entries;
};

// Sets the handler for one test and takes it away after.
struct LogScope {
    Journal journal;
    explicit LogScope(int level) {
        EXPECT_TRUE(SessionLinkSetLogHandler(&Journal::Handler, &journal, level));
    }
    ~LogScope() { SessionLinkSetLogHandler(nullptr, nullptr, 0); }
};

constexpr int kBulk = 40000;

struct Frozen {
    std::string name = UniqueName("frozen");
    Event held{UniqueName("held")}, release{UniqueName("release")}, quit{UniqueName("quit")};
    ChildProcess child{"frozen_dest", {name, held.name, release.name, quit.name}};
    bool Ready() { return child.WaitForSignalOrExit(held, kSoonMs); }
    ~Frozen() {
        release.Set();
        quit.Set();
        EXPECT_EQ(child.Wait(kSoonMs), 0u) << child.Output();
    }
};

// A manager of this thread with sessions "out" and "in".
struct Scene {
    Manager m;
    Endpoint* out = nullptr;
    Endpoint* in = nullptr;
    bool Start() {
        if (!m.Start(UniqueName("logged"))) return false;
        out = &m.Open("out");
        in = &m.Open("in");
        in->keepPackets = false;
        return true;
    }
    bool Flush() { return SessionManagerFlush(m.handle, 4 * static_cast<int>(kSoonMs)); }
};

// A destination in another process (it pumps) that the scene's "out"
// session wrote one packet to, then killed; its name goes to *name. False
// when it never came up or the packet was not settled.
bool WrittenToThenKilled(Scene& s, std::string* name) {
    *name = UniqueName("doomed");
    Event ready(UniqueName("ready")), quit(UniqueName("quit"));
    ChildProcess dest("stats_dest", {*name, "pump", ready.name, quit.name});
    const bool up = dest.WaitForSignalOrExit(ready, kSoonMs);
    EXPECT_TRUE(up) << dest.Output();
    const bool written = up && s.out->Post(*name, "in", 1) && s.Flush();
    dest.Kill();
    return written;
}

unsigned long long StatsDestGone(Scene& s) {
    SessionManagerStats stats{};
    stats.size = sizeof stats;
    SessionManagerGetStats(s.m.handle, &stats);
    return stats.droppedDestGone;
}

// Two managers of this thread, each with a destination it wrote to that was
// then killed: Fire() has their two send workers find them gone, and tell
// the handler, at about the same time.
struct TwoGone {
    Scene a, b;
    std::string goneA, goneB;
    bool SetUp() {
        return a.Start() && b.Start() && WrittenToThenKilled(a, &goneA) &&
               WrittenToThenKilled(b, &goneB);
    }
    bool Fire() { return a.out->Post(goneA, "in", 2) && b.out->Post(goneB, "in", 2); }
};

struct Case {
    const char* name;
    int level;  // the level asked for
    int event;
    // Brings the event about; returns the name its text must hold.
    std::function<std::string(Scene&)> act;
    size_t times;  // 0: below the level asked for, never reported
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"a destination this manager wrote to is killed", SESSIONLINK_LOG_INFO,
         SESSIONLINK_EVENT_DEST_GONE,
         [](Scene& s) {
             std::string name;
             EXPECT_TRUE(WrittenToThenKilled(s, &name));
             for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.out->Post(name, "in", 2));
             EXPECT_TRUE(s.Flush());
             EXPECT_EQ(StatsDestGone(s), 3u);
             return name;
         },
         1},
        {"a peer that only sent to this manager ends", SESSIONLINK_LOG_INFO,
         SESSIONLINK_EVENT_DEST_GONE,
         [](Scene& s) {
             // Found by the idle sweep, which runs about once a second.
             const std::string sender = UniqueName("sender");
             ChildProcess child("stats_sender", {s.m.name, "in", sender, "1", "0"});
             EXPECT_EQ(child.Wait(kSoonMs), 0u) << child.Output();
             PumpUntil([&] { return !s.in->failures.empty(); }, 3 * kSoonMs);
             EXPECT_EQ(s.in->failures.size(), 1u);
             return sender;
         },
         1},
        {"gone destinations are not told at warning level", SESSIONLINK_LOG_WARNING,
         SESSIONLINK_EVENT_DEST_GONE,
         [](Scene& s) {
             std::string name;
             EXPECT_TRUE(WrittenToThenKilled(s, &name));
             EXPECT_TRUE(s.out->Post(name, "in", 2));
             EXPECT_TRUE(s.Flush());
             return name;
         },
         0},
        {"a record of this manager's ring does not decode", SESSIONLINK_LOG_ERROR,
         SESSIONLINK_EVENT_QUEUE_RESET,
         [](Scene& s) {
             ChildProcess forger("record_forger", {s.m.name, "garbage"});
             EXPECT_EQ(forger.Wait(kSoonMs), 0u) << forger.Output();
             SessionManagerStats stats{};
             stats.size = sizeof stats;
             PumpUntil(
                 [&] {
                     SessionManagerGetStats(s.m.handle, &stats);
                     return stats.corruptRecords > 0;
                 },
                 kSoonMs);
             return s.m.name;
         },
         1},
        {"a destination keeps its queue locked", SESSIONLINK_LOG_WARNING,
         SESSIONLINK_EVENT_LOCK_TIMED_OUT,
         [](Scene& s) {
             Frozen frozen;
             EXPECT_TRUE(frozen.Ready()) << frozen.child.Output();
             // Once for the wait that timed out, not for the packets that
             // only try the lock in the two seconds after it.
             for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.out->Post(frozen.name, "in", i));
             EXPECT_TRUE(s.Flush());
             return frozen.name;
         },
         1},
        {"another process keeps this manager's own queue locked", SESSIONLINK_LOG_WARNING,
         SESSIONLINK_EVENT_LOCK_TIMED_OUT,
         [](Scene& s) {
             Event held(UniqueName("held"));
             ChildProcess squatter("queue_squatter", {s.m.name, held.name});
             EXPECT_TRUE(squatter.WaitForSignalOrExit(held, kSoonMs)) << squatter.Output();
             // The receive worker's next tries after the first time-out are
             // part of the same episode.
             SleepMs(1500);
             squatter.Kill();
             return s.m.name;
         },
         1},
        {"lock time-outs are not told at error level", SESSIONLINK_LOG_ERROR,
         SESSIONLINK_EVENT_LOCK_TIMED_OUT,
         [](Scene& s) {
             Frozen frozen;
             EXPECT_TRUE(frozen.Ready()) << frozen.child.Output();
             EXPECT_TRUE(s.out->Post(frozen.name, "in", 0));
             EXPECT_TRUE(s.Flush());
             return frozen.name;
         },
         0},
        {"posts refused at the outgoing cap, in two episodes", SESSIONLINK_LOG_WARNING,
         SESSIONLINK_EVENT_CAP_REACHED,
         [](Scene& s) {
             const std::vector<uint8_t> huge(17u << 20, 1);
             const std::string nobody = UniqueName("nobody");
             EXPECT_FALSE(s.out->Post(nobody, "out", 0, huge));
             EXPECT_FALSE(s.out->Post(nobody, "out", 0, huge));  // the same episode
             EXPECT_TRUE(s.out->Post(nobody, "out", 0));         // ends it
             EXPECT_FALSE(s.out->Post(nobody, "out", 0, huge));  // a new one
             return s.m.name;
         },
         2},
        {"a session without user data gets packets", SESSIONLINK_LOG_WARNING,
         SESSIONLINK_EVENT_NO_HANDLER,
         [](Scene& s) {
             // Once for the session, however many of its packets are dropped;
             // never its handler.
             const std::string silent = UniqueName("silent");
             s.m.Open(silent, false);
             const int before = silentRecvCalls;
             for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.out->Post(s.m.name, silent, i));
             EXPECT_TRUE(s.Flush());
             SessionManagerStats stats{};
             stats.size = sizeof stats;
             EXPECT_TRUE(PumpUntil(
                 [&] {
                     SessionManagerGetStats(s.m.handle, &stats);
                     return stats.droppedNoHandler == 3;
                 },
                 kSoonMs));
             EXPECT_EQ(silentRecvCalls, before);
             return silent;
         },
         1},
        {"the receive drain stops at the incoming cap", SESSIONLINK_LOG_WARNING,
         SESSIONLINK_EVENT_CAP_REACHED,
         [](Scene& s) {
             // Flooded by another process while the owner thread does not
             // pump: once, however many drains stop at the cap.
             ChildProcess sender("stats_sender", {s.m.name, "in", UniqueName("flood"), "1000",
                                                  std::to_string(kBulk)});
             EXPECT_EQ(sender.Wait(4 * kSoonMs), 0u) << sender.Output();
             PumpFor(500);
             return s.m.name;
         },
         1},
    };
    return cases;
}

TEST(Log, EachRareEventIsToldOnceAtItsLevel) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        LogScope log(c.level);
        std::string about;
        {
            Scene scene;
            ASSERT_TRUE(scene.Start());
            about = c.act(scene);
        }
        EXPECT_EQ(log.journal.Count(c.event, about), c.times);
        for (const Logged& e : log.journal.All()) {
            EXPECT_LE(e.level, c.level) << e.text;
            EXPECT_FALSE(e.text.empty());
        }
    }
}

TEST(Log, TheSetterChecksItsLevelAndWaitsForARunningCall) {
    EXPECT_FALSE(SessionLinkSetLogHandler(&Journal::Handler, nullptr, 0));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_INVALID_ARGUMENT);
    EXPECT_FALSE(SessionLinkSetLogHandler(&Journal::Handler, nullptr, SESSIONLINK_LOG_INFO + 1));
    EXPECT_TRUE(SessionLinkSetLogHandler(nullptr, nullptr, 99)) << "off: the level is ignored";
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_OK);

    // A handler still running on a worker when it is replaced: the setter
    // returns only after that call has.
    struct Slow {
        std::atomic<bool> entered{false}, left{false};
        static void SESSIONLINK_CALL Handler(void* userData, int, int, const char*) {
            auto* slow = static_cast<Slow*>(userData);
            if (slow->entered.exchange(true)) return;
            SleepMs(300);
            slow->left = true;
        }
    } slow;
    ASSERT_TRUE(SessionLinkSetLogHandler(&Slow::Handler, &slow, SESSIONLINK_LOG_INFO));
    Scene scene;
    ASSERT_TRUE(scene.Start());
    // A post to a destination refused at the cap reports on this thread;
    // a gone destination on the send worker: use the worker.
    std::string name;
    ASSERT_TRUE(WrittenToThenKilled(scene, &name));
    ASSERT_TRUE(scene.out->Post(name, "in", 2));
    ASSERT_TRUE(PollUntil([&] { return slow.entered.load(); }, kSoonMs));
    EXPECT_TRUE(SessionLinkSetLogHandler(nullptr, nullptr, 0));
    EXPECT_TRUE(slow.left) << "the setter returned while the old handler ran";
}

// Turns logging off when a test ends, also one an assertion ended early: no
// handler of the test's may be called once its state is gone.
struct HandlerOff {
    HandlerOff() = default;
    HandlerOff(const HandlerOff&) = delete;
    HandlerOff& operator=(const HandlerOff&) = delete;
    ~HandlerOff() { SessionLinkSetLogHandler(nullptr, nullptr, 0); }
};

// Events on a thread of the test's own, one after another until done() holds:
// each post refused at the outgoing cap begins an episode (an event reported
// on the posting thread), the accepted post after it ends the episode.
class CapStream {
  public:
    CapStream(Scene& capped, std::function<bool()> done)
        : thread([this, &capped, done = std::move(done)] {
              const std::vector<uint8_t> huge(17u << 20, 1);
              const std::string nobody = UniqueName("nobody");
              while (!stop.load() && !done()) {
                  capped.out->Post(nobody, "out", 0, huge);
                  capped.out->Post(nobody, "out", 0);
                  SleepMs(1);
              }
          }) {}
    ~CapStream() {
        stop = true;
        thread.join();
    }
    CapStream(const CapStream&) = delete;
    CapStream& operator=(const CapStream&) = delete;

  private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Old calls on other threads are waited for wherever the setter runs.
TEST(Log, TheSetterWaitsForOldCallsOnOtherWorkers) {
    {
        SCOPED_TRACE("a setter inside a handler, for a call on another worker");
        struct Pair {
            std::atomic<int> arrived{0};
            std::atomic<bool> setting{false}, slowLeft{false}, settled{false};
            std::atomic<bool> slowLeftFirst{false};
            static void SESSIONLINK_CALL Handler(void* userData, int, int event, const char*) {
                auto* pair = static_cast<Pair*>(userData);
                if (event != SESSIONLINK_EVENT_DEST_GONE) return;
                const int arrival = pair->arrived.fetch_add(1);
                if (arrival == 0) {
                    PollUntil([&] { return pair->arrived.load() >= 2; }, kSoonMs);
                    pair->setting = true;
                    SessionLinkSetLogHandler(nullptr, nullptr, 0);
                    pair->slowLeftFirst = pair->slowLeft.load();
                    pair->settled = true;
                } else if (arrival == 1) {
                    PollUntil([&] { return pair->setting.load(); }, kSoonMs);
                    SleepMs(300);
                    pair->slowLeft = true;
                }
            }
        } pair;
        HandlerOff off;
        TwoGone two;
        ASSERT_TRUE(two.SetUp());
        ASSERT_TRUE(SessionLinkSetLogHandler(&Pair::Handler, &pair, SESSIONLINK_LOG_INFO));
        ASSERT_TRUE(two.Fire());
        ASSERT_TRUE(PollUntil([&] { return pair.settled.load(); }, 2 * kSoonMs));
        EXPECT_TRUE(pair.slowLeftFirst) << "the setter returned while the old handler ran";
        EXPECT_TRUE(SessionLinkSetLogHandler(nullptr, nullptr, 0));
    }
    {
        SCOPED_TRACE("a setter outside handlers, for a call inside a setter of its own");
        // The old handler, on the send worker, sets the handler once the new
        // one has been called; that setter then waits for the new handler's
        // call (begun before it swapped), which takes 300 ms.
        struct Chain {
            std::atomic<bool> oldEntered{false}, newEntered{false}, oldLeft{false};
            static void SESSIONLINK_CALL Old(void* userData, int, int event, const char*) {
                auto* chain = static_cast<Chain*>(userData);
                if (event != SESSIONLINK_EVENT_DEST_GONE || chain->oldEntered.exchange(true))
                    return;
                PollUntil([&] { return chain->newEntered.load(); }, kSoonMs);
                SessionLinkSetLogHandler(&New, chain, SESSIONLINK_LOG_INFO);
                chain->oldLeft = true;
            }
            static void SESSIONLINK_CALL New(void* userData, int, int, const char*) {
                auto* chain = static_cast<Chain*>(userData);
                if (chain->newEntered.exchange(true)) return;
                SleepMs(300);
            }
        } chain;
        HandlerOff off;
        Scene gone, capped;
        ASSERT_TRUE(gone.Start());
        ASSERT_TRUE(capped.Start());
        std::string name;
        ASSERT_TRUE(WrittenToThenKilled(gone, &name));
        ASSERT_TRUE(SessionLinkSetLogHandler(&Chain::Old, &chain, SESSIONLINK_LOG_INFO));
        ASSERT_TRUE(gone.out->Post(name, "in", 2));
        ASSERT_TRUE(PollUntil([&] { return chain.oldEntered.load(); }, kSoonMs));
        {
            CapStream stream(capped, [&] { return chain.oldLeft.load(); });
            EXPECT_TRUE(SessionLinkSetLogHandler(&Chain::New, &chain, SESSIONLINK_LOG_INFO));
            EXPECT_TRUE(chain.oldLeft) << "the setter returned while the old handler ran";
        }
        EXPECT_TRUE(SessionLinkSetLogHandler(nullptr, nullptr, 0));
    }
}

// args: none. Two managers each find a destination gone on their send
// workers at once; the handler, on each worker, waits until both are inside
// it and then sets the handler again. Neither setter may wait for the other's
// call: the role ends only when both returned.
TEST_ROLE(two_setting_handlers) {
    struct Pair {
        std::atomic<int> arrived{0}, met{0}, returned{0};
        static void SESSIONLINK_CALL Handler(void* userData, int, int event, const char*) {
            auto* pair = static_cast<Pair*>(userData);
            if (event != SESSIONLINK_EVENT_DEST_GONE || pair->arrived.fetch_add(1) >= 2) return;
            if (PollUntil([&] { return pair->arrived.load() >= 2; }, kSoonMs)) ++pair->met;
            SessionLinkSetLogHandler(&Handler, pair, SESSIONLINK_LOG_INFO);
            ++pair->returned;
        }
    } pair;
    TwoGone two;
    if (!two.SetUp()) return kRoleSetUpFailed;
    if (!SessionLinkSetLogHandler(&Pair::Handler, &pair, SESSIONLINK_LOG_INFO) || !two.Fire())
        return kRoleStepFailed;
    if (!PollUntil([&] { return pair.returned.load() == 2; }, kSoonMs)) return kRoleTimedOut;
    if (pair.met.load() != 2) {
        std::printf("the two handler calls never ran at once\n");
        return kRoleUnexpected;
    }
    SessionLinkSetLogHandler(nullptr, nullptr, 0);
    return kRoleOk;
}

// The setter waits for calls of the handler it replaces, never for one of the
// handler it installs, nor for another handler's call that is itself inside
// the setter.
TEST(Log, TheSetterWaitsOnlyForCallsOfTheReplacedHandler) {
    {
        SCOPED_TRACE("handlers on two send workers each set the handler");
        ChildProcess child("two_setting_handlers", {});
        const uint32_t code = child.Wait(3 * kSoonMs);
        if (code == ChildProcess::kNoExit) child.Kill();
        EXPECT_EQ(code, 0u) << "(" << ChildProcess::kNoExit << ": the setters deadlocked)\n"
                            << child.Output();
    }
    {
        SCOPED_TRACE("the new handler is called while the setter waits for the old one");
        // The old handler's call on a send worker lasts until the new one has
        // been called on another thread; that call lasts until the setter has
        // returned. A setter that waits for the new handler's call waits out
        // its time-out.
        struct Race {
            std::atomic<bool> oldEntered{false}, newEntered{false}, setterReturned{false};
            std::atomic<bool> newSawTheSetterReturn{false}, newLeft{false};
            static void SESSIONLINK_CALL Old(void* userData, int, int event, const char*) {
                auto* race = static_cast<Race*>(userData);
                if (event != SESSIONLINK_EVENT_DEST_GONE || race->oldEntered.exchange(true)) return;
                PollUntil([&] { return race->newEntered.load(); }, kSoonMs);
            }
            static void SESSIONLINK_CALL New(void* userData, int, int, const char*) {
                auto* race = static_cast<Race*>(userData);
                if (race->newEntered.exchange(true)) return;
                race->newSawTheSetterReturn =
                    PollUntil([&] { return race->setterReturned.load(); }, kSoonMs);
                race->newLeft = true;
            }
        } race;
        HandlerOff off;
        Scene gone, capped;
        ASSERT_TRUE(gone.Start());
        ASSERT_TRUE(capped.Start());
        std::string name;
        ASSERT_TRUE(WrittenToThenKilled(gone, &name));
        ASSERT_TRUE(SessionLinkSetLogHandler(&Race::Old, &race, SESSIONLINK_LOG_INFO));
        ASSERT_TRUE(gone.out->Post(name, "in", 2));
        ASSERT_TRUE(PollUntil([&] { return race.oldEntered.load(); }, kSoonMs));
        {
            CapStream stream(capped, [&] { return race.newLeft.load(); });
            EXPECT_TRUE(SessionLinkSetLogHandler(&Race::New, &race, SESSIONLINK_LOG_INFO));
            race.setterReturned = true;
            EXPECT_TRUE(PollUntil([&] { return race.newLeft.load(); }, 2 * kSoonMs));
        }
        EXPECT_TRUE(race.newSawTheSetterReturn) << "the setter waited for the new handler";
        EXPECT_TRUE(SessionLinkSetLogHandler(nullptr, nullptr, 0));
    }
}

}  // namespace
}  // namespace sessionlink::testing
