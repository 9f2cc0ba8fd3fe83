/*
 * Runs the reliability programs' shared machinery on top of the C-style session API. A receiver
 * keeps trying to start a manager, then hands each packet dispatched on its session to a checker.
 * The posting loop feeds such receivers with numbered bodies, putting the sequence number in
 * msgType so that the receiving side can check it. Stopping a manager and guarding a whole role
 * both use a helper thread and a timed wait on a condition variable. Options supply the numbers,
 * including the seed, and results leave as text on stdout.
 */
#include "reliability/harness.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "reliability/host.h"
#include "sessionlink/sessionlink.h"
#include "support/clock.h"
#include "support/roles.h"

namespace sessionlink::reliability {

using testing::SleepMs;
using testing::SteadyMs;

std::optional<int> RunAsRole(int argc, char** argv) {
    // Without a leading --role and a name, nullopt tells main to carry on as the harness. With
    // exactly three arguments the role gets an empty argument list.
    if (argc < 3 || std::strcmp(argv[1], "--role") != 0) return std::nullopt;
    return testing::RunRole(argv[2], std::vector<std::string>(argv + 3, argv + argc));
}

void StartHarness() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!EndChildrenWithMe()) std::printf("note: the children are not tied to this process\n");
}

Options::Options(int argc, char** argv, const std::map<std::string, std::string>& defaults)
    : values(defaults) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const size_t eq = a.find('=');
        // The prefix test comes first, so the substr calls only see text of at least two
        // characters with '=' at index 2 or later. For "--seed=7", eq is 6, the name is substr(2,
        // 4) and the value starts at 7.
        if (a.rfind("--", 0) != 0 || eq == std::string::npos ||
            values.count(a.substr(2, eq - 2)) == 0) {
            std::fprintf(stderr, "unknown option %s; the options and their defaults:\n", a.c_str());
            for (const auto& [k, v] : defaults)
                std::fprintf(stderr, "  --%s=%s\n", k.c_str(), v.c_str());
            ok = false;
            return;
        }
        values[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
}

// Text that does not start with a number reads as 0, and a name without a default makes at()
// throw.
uint32_t Options::Number(const std::string& name) const {
    return static_cast<uint32_t>(std::strtoul(values.at(name).c_str(), nullptr, 10));
}

const std::string& Options::Text(const std::string& name) const {
    return values.at(name);
}

CheckingReceiver::CheckingReceiver(const std::string& name, const std::string& prefix,
                                   uint32_t timeoutMs)
    : checker(prefix) {
    const uint64_t start = SteadyMs();
    for (;;) {
        ++startAttempts;
        void* m = SessionManagerCreate();
        if (m != nullptr && SessionManagerStart(m, name.c_str())) {
            manager = m;
            break;
        }
        if (m != nullptr) SessionManagerDestroy(m);
        // Checked only after a failed attempt, so even a timeout of 0 tries once. Returning here
        // leaves manager and session null, which the destructor relies on.
        if (SteadyMs() - start >= timeoutMs) return;
        SleepMs(5);
    }
    startMs = SteadyMs() - start;
    session = SessionCreate();
    SessionSetUserData(session, this);
    // The handler captures nothing and finds its receiver through the user data set above, so the
    // object must stay at one address.
    SessionSetRecvPacketHandler(session, [](void* self, const tagSharePacketData* p) {
        static_cast<CheckingReceiver*>(self)->checker.Accept(p->srcManager, p->msgType, p->data,
                                                             p->dataLen);
    });
    SessionManagerInitSession(manager, session, "storm");
}

CheckingReceiver::~CheckingReceiver() {
    if (manager == nullptr) return;
    // If the workers do not end in time, neither the manager nor the session is destroyed.
    if (!stopped && !Stop(20000)) return;
    SessionManagerDestroy(manager);
    SessionDestroy(session);
}

void CheckingReceiver::Dispatch(int waitMs) {
    if (manager != nullptr && !stopped) SessionManagerDispatch(manager, waitMs);
}

bool CheckingReceiver::Stop(uint32_t timeoutMs) {
    if (manager == nullptr || stopped) return true;
    stopped = true;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    void* handle = manager;
    std::thread stopper([&, handle] {
        SessionManagerStop(handle);
        SessionManagerWaitForEnd(handle);
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done; })) {
        lock.unlock();
        stopper.detach();
        manager = nullptr;  // left alone: a thread may still run in it
        return false;
    }
    lock.unlock();
    stopper.join();
    return true;
}

void PostStream(void* session, const std::string& dest, uint32_t stream, uint32_t count,
                uint32_t burst, const std::atomic<bool>& quit, std::atomic<uint64_t>& posted) {
    uint32_t sinceSleep = 0;
    // seq advances only on an accepted post, so a refusal rebuilds and retries the same number and
    // leaves no gap.
    for (uint32_t seq = 0; !quit && (count == 0 || seq < count);) {
        std::vector<uint8_t> body = MakeBody(stream, seq);
        tagSharePacketData p{};
        p.version = 1;
        p.destManager = dest.c_str();
        p.sessionName = "storm";
        p.msgType = static_cast<int>(seq);
        p.dataLen = static_cast<int>(body.size());
        p.data = body.data();
        if (SessionPostPacket(session, &p)) {
            ++seq;
            ++posted;
        } else {
            SleepMs(1);
            continue;
        }
        // Only accepted posts count: with burst 3 the sleep follows the third, sixth and ninth. A
        // burst of 0 or 1 sleeps after each one.
        if (++sinceSleep >= burst) {
            sinceSleep = 0;
            SleepMs(1);
        }
    }
}

struct Watchdog::State {
    std::mutex m;
    std::condition_variable cv;
    bool disarmed = false;
    std::thread thread;
};

// The time runs from construction, and destruction disarms it. The text behind what is not copied,
// so it must outlive the watchdog.
Watchdog::Watchdog(const char* what, uint32_t timeoutMs) : state(std::make_shared<State>()) {
    state->thread = std::thread([s = state, what, timeoutMs] {
        std::unique_lock<std::mutex> lock(s->m);
        if (!s->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return s->disarmed; })) {
            std::printf("HANG: %s did not end within %u ms\n", what, timeoutMs);
            std::fflush(stdout);
            // _Exit skips destructors and exit handlers and need not flush streams, hence the
            // fflush before it.
            std::_Exit(testing::kRoleTimedOut);
        }
    });
}

Watchdog::~Watchdog() {
    {
        // Setting the flag under the mutex keeps the thread from missing the notification between
        // testing it and going to sleep.
        std::lock_guard<std::mutex> lock(state->m);
        state->disarmed = true;
    }
    state->cv.notify_all();
    state->thread.join();
}

void PrintFigures(const std::string& target, const std::string& test,
                  const std::vector<std::pair<std::string, std::string>>& figures) {
    std::string line = "FIGURES target=" + target + " test=" + test;
    for (const auto& [k, v] : figures) line += " " + k + "=" + v;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

uint32_t SeedFrom(const Options& o) {
    // Initialised once, so the first call's options decide and later arguments are ignored. The |
    // 1u keeps a clock seed from being 0, the value that asks for one.
    static const uint32_t chosen = [&] {
        const uint32_t given = o.Number("seed");
        return given != 0 ? given : static_cast<uint32_t>(SteadyMs() * 2654435761u) | 1u;
    }();
    return chosen;
}

uint32_t SanitizerReports(const std::string& out) {
    uint32_t n = 0;
    for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                             "WARNING: ThreadSanitizer", "ERROR: UndefinedBehaviorSanitizer"}) {
        // Resuming one character past each hit counts repeats of the same mark, so two "runtime
        // error:" lines add 2.
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++n;
    }
    return n;
}

}  // namespace sessionlink::reliability
