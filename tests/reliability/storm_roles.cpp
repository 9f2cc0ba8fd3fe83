// The roles the harnesses start: a flood of tagged packets from several
// threads, an honest sender of a fixed number of packets, and a receiver
// that checks them and can be killed at any moment.
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reliability/harness.h"
#include "reliability/host.h"
#include "sessionlink/sessionlink.h"
#include "support/clock.h"
#include "support/event.h"
#include "support/roles.h"

namespace sessionlink::reliability {
namespace {

using testing::Event;
using testing::SleepMs;
using testing::SteadyMs;

constexpr uint32_t kStartTimeoutMs = 10000;
constexpr uint32_t kEndTimeoutMs = 30000;

// Starts a manager under name, retrying until timeoutMs pass; null on
// time-out. The name may still be held by a process that was just killed.
void* StartSender(const std::string& name, uint32_t timeoutMs) {
    const uint64_t start = SteadyMs();
    for (;;) {
        void* m = SessionManagerCreate();
        if (m != nullptr && SessionManagerStart(m, name.c_str())) return m;
        if (m != nullptr) SessionManagerDestroy(m);
        if (SteadyMs() - start >= timeoutMs) return nullptr;
        SleepMs(5);
    }
}

// Stops and destroys a sender's manager and session; the watchdog ends the
// process if that hangs.
void EndSender(void* manager, void* session) {
    Watchdog dog("the sender's Stop and WaitForEnd", kEndTimeoutMs);
    SessionManagerStop(manager);
    SessionManagerWaitForEnd(manager);
    SessionManagerDestroy(manager);
    SessionDestroy(session);
}

}  // namespace

// args: dest, prefix, process, threads, burst, stop event ("-": none, runs
// until killed), life limit in ms (a last guard against a lost child).
TEST_ROLE(flood) {
    TieToParent();
    const std::string dest = args[0], prefix = args[1];
    const uint32_t proc = std::stoul(args[2]), threads = std::stoul(args[3]);
    const uint32_t burst = std::stoul(args[4]), lifeMs = std::stoul(args[6]);
    void* m = StartSender(SenderName(prefix, proc), kStartTimeoutMs);
    if (m == nullptr) {
        std::printf("no manager could start as %s\n", SenderName(prefix, proc).c_str());
        return testing::kRoleSetUpFailed;
    }
    void* session = SessionCreate();
    SessionManagerInitSession(m, session, "storm");
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> posted{0};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            PostStream(session, dest, proc * kStreamsPerProcess + t, 0, burst, quit, posted);
        });
    std::optional<Event> stop;
    if (args[5] != "-") stop.emplace(Event::Open(args[5]));
    const uint64_t start = SteadyMs();
    bool told = false;
    while (SteadyMs() - start < lifeMs) {
        // Send-failure notices wait here while the receiver is down.
        SessionManagerDispatch(m, 20);
        if (stop && stop->Valid() && stop->IsSet()) {
            told = true;
            break;
        }
    }
    quit = true;
    {
        Watchdog dog("the posting threads", kEndTimeoutMs);
        for (auto& w : workers) w.join();
    }
    EndSender(m, session);
    std::printf("posted %llu\n", static_cast<unsigned long long>(posted.load()));
    return told ? testing::kRoleOk : testing::kRoleTimedOut;
}

// args: dest, prefix, process, stream, count, done event. Starts under
// SenderName(prefix, process) (a name a killed process held), posts count
// packets of the stream a millisecond apart, and ends when told.
TEST_ROLE(honest) {
    TieToParent();
    const std::string dest = args[0], prefix = args[1];
    const uint32_t proc = std::stoul(args[2]), stream = std::stoul(args[3]);
    const uint32_t count = std::stoul(args[4]);
    void* m = StartSender(SenderName(prefix, proc), kStartTimeoutMs);
    if (m == nullptr) {
        std::printf("the name %s could not be used again\n", SenderName(prefix, proc).c_str());
        return testing::kRoleSetUpFailed;
    }
    void* session = SessionCreate();
    SessionManagerInitSession(m, session, "storm");
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> posted{0};
    PostStream(session, dest, stream, count, 1, quit, posted);
    Event done = Event::Open(args[5]);
    const uint64_t start = SteadyMs();
    bool told = false;
    while (!told && SteadyMs() - start < 60000) {
        SessionManagerDispatch(m, 20);
        told = done.Valid() && done.IsSet();
    }
    EndSender(m, session);
    return told ? testing::kRoleOk : testing::kRoleTimedOut;
}

namespace {

void PrintCounts(const BodyChecker& c) {
    std::printf(
        "counts checked=%llu corrupt=%llu order=%llu\n", static_cast<unsigned long long>(c.checked),
        static_cast<unsigned long long>(c.corrupt), static_cast<unsigned long long>(c.outOfOrder));
    std::fflush(stdout);
}

}  // namespace

// args: name, prefix, served event, stop event. Receives under the name
// (retrying while the killed one's hold goes), sets served at the first
// whole packet, prints its counts every 100 ms and at once after a fault (it
// is killed without warning), and ends when told.
TEST_ROLE(receiver) {
    TieToParent();
    CheckingReceiver r(args[0], args[1], kStartTimeoutMs);
    if (!r.Started()) {
        std::printf("no manager could start as %s\n", args[0].c_str());
        return testing::kRoleSetUpFailed;
    }
    std::printf("started after %llu ms, %u attempts\n", static_cast<unsigned long long>(r.startMs),
                r.startAttempts);
    Event served = Event::Open(args[2]);
    Event stop = Event::Open(args[3]);
    if (!served.Valid() || !stop.Valid()) return testing::kRoleSetUpFailed;
    uint64_t faults = 0, lastPrint = SteadyMs();
    const uint64_t start = SteadyMs();
    bool told = false;
    while (!told && SteadyMs() - start < 1800000) {
        r.Dispatch(20);
        const BodyChecker& c = r.checker;
        if (c.checked > c.corrupt + c.outOfOrder && !served.IsSet()) served.Set();
        if (c.corrupt + c.outOfOrder != faults) {
            faults = c.corrupt + c.outOfOrder;
            std::printf("FAULT %s\n", c.firstFault.c_str());
            PrintCounts(c);
        } else if (SteadyMs() - lastPrint >= 100) {
            lastPrint = SteadyMs();
            PrintCounts(c);
        }
        told = stop.IsSet();
    }
    PrintCounts(r.checker);
    return told ? testing::kRoleOk : testing::kRoleTimedOut;
}

}  // namespace sessionlink::reliability
