// fork() from a process whose threads are busy in the library: the child has
// none of those threads, yet whatever lock or count they held at that moment
// it inherits. Every forked child must still set up its own managers,
// objects and handlers and message through them, and end in time; a child
// that hangs is killed and fails the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"

// The sanitizers of LLVM 14 are not fork-safe themselves: their allocators
// (and ThreadSanitizer's dlopen interceptor) take locks that no fork handler
// holds, so a child forked while another thread is in one waits for it for
// ever, inside the sanitizer (1 child in 40 to 200 here, every library lock
// handled; seen in gdb). The storm below runs only without them (the
// coverage build); the deterministic cases run everywhere.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define SESSIONLINK_FORK_TEST_SANITIZED 1
#endif
#endif

namespace sessionlink::testing {
namespace {

// Generous: a child under the sanitizers on a loaded machine takes a second
// or two. Reaching it means the child hung.
constexpr int kChildMs = 15000;
// Forking stops after this many hung children: the test has failed, and
// each costs the whole wait.
constexpr int kMostHung = 3;

// How a child ended badly, by the step that failed (its exit code).
enum ChildStep : int {
    kOk = 0,
    kLogHandler = 10,
    kCreator,
    kRegion,
    kManager,
    kSession,
    kPost,
    kDelivery,
    kProbe,
    kStop,
};

void SESSIONLINK_CALL QuietLog(void*, int, int, const char*) {}

// A handler that stays in the sink a while, so that forks often find a sink
// call in progress on another thread.
void SESSIONLINK_CALL SlowLog(void*, int, int, const char*) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void SESSIONLINK_CALL CountPacket(void* userData, const tagSharePacketData*) {
    static_cast<std::atomic<int>*>(userData)->fetch_add(1);
}

bool Post(void* session, const std::string& dest, const char* sessionName,
          const std::vector<unsigned char>& body) {
    tagSharePacketData p{};
    p.version = 1;
    p.destManager = dest.c_str();
    p.sessionName = sessionName;
    p.msgType = 7;
    p.dataLen = static_cast<int>(body.size());
    p.data = body.empty() ? nullptr : const_cast<unsigned char*>(body.data());
    return SessionPostPacket(session, &p);
}

// In the forked child: everything a program does when it sets up on its
// own, touching each process-wide piece of the library once, and a packet
// through a manager of its own. Returns the step that failed.
int RunChild(const std::string& parentManager) {
    if (!SessionLinkSetLogHandler(&QuietLog, nullptr, SESSIONLINK_LOG_INFO)) return kLogHandler;
    if (!SessionLinkSetLogHandler(nullptr, nullptr, 0)) return kLogHandler;
    tagSessionCreatorNode node{};
    if (!SessionFactoryRegSessionCreator(UniqueName("child_creator").c_str(), node))
        return kCreator;
    void* region = ShareMemoryCreate();
    const bool regionMade =
        region != nullptr && ShareMemoryInit(region, UniqueName("child_region").c_str(), 4096);
    ShareMemoryDestroy(region);
    if (!regionMade) return kRegion;

    const std::string name = UniqueName("child_manager");
    void* manager = SessionManagerCreate();
    if (manager == nullptr || !SessionManagerStart(manager, name.c_str())) return kManager;
    std::atomic<int> received{0};
    void* session = SessionCreate();
    if (session == nullptr) return kSession;
    SessionSetUserData(session, &received);
    SessionSetRecvPacketHandler(session, &CountPacket);
    if (!SessionManagerInitSession(manager, session, "self")) return kSession;
    if (!Post(session, name, "self", {1, 2, 3})) return kPost;
    // The parent's manager runs all along: the probe asks its liveness.
    if (!SessionManagerCheckDestActive(manager, parentManager.c_str())) return kProbe;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildMs);
    while (received.load() == 0 && std::chrono::steady_clock::now() < deadline)
        SessionManagerDispatch(manager, 50);
    if (received.load() == 0) return kDelivery;
    if (!SessionManagerStop(manager)) return kStop;
    SessionManagerWaitForEnd(manager);
    SessionManagerDestroy(manager);
    SessionDestroy(session);
    return kOk;
}

// Waits up to ms for the child; kills and reaps it on time-out. The exit
// code, 128 + the signal, or -1 when it hung.
int WaitOrKill(pid_t child, int ms) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (r < 0) return -2;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -3;
}

// Threads that keep every process-wide lock of the library busy until told
// to stop: packet flow (the pool), the log sink (its setter and calls in
// progress), handles and managers coming and going (the handle table, the
// pool's users, the namespace's directories, the holder keeper), the
// creator registry, shared-memory regions, and liveness probes.
class Storm {
  public:
    Storm(void* manager, const std::string& managerName, std::vector<void*> posters)
        : name(managerName) {
        for (void* session : posters) {
            Spawn([this, session] {
                const std::vector<unsigned char> body(64, 0x5a);
                while (!stop.load(std::memory_order_relaxed)) Post(session, name, "sink", body);
            });
        }
        Spawn([this, session = posters.front()] {
            // A post over the outgoing cap is refused and logged on this
            // thread; the next one that fits ends the episode.
            const std::vector<unsigned char> huge(17u << 20, 1);
            for (int turn = 0; !stop.load(std::memory_order_relaxed); ++turn) {
                SessionLinkSetLogHandler(turn % 4 == 3 ? nullptr : &SlowLog, nullptr,
                                         SESSIONLINK_LOG_WARNING);
                Post(session, name, "sink", huge);
                Post(session, name, "sink", {});
            }
        });
        Spawn([this] {
            for (unsigned turn = 0; !stop.load(std::memory_order_relaxed); ++turn) {
                void* s = SessionCreate();
                SessionDestroy(s);
                const std::string creator = "storm_creator_" + std::to_string(turn % 512);
                SessionFactoryRegSessionCreator(creator.c_str(), tagSessionCreatorNode{});
            }
        });
        Spawn([this] {
            while (!stop.load(std::memory_order_relaxed)) {
                void* region = ShareMemoryCreate();
                ShareMemoryInit(region, UniqueName("storm_region").c_str(), 4096);
                ShareMemoryDestroy(region);
            }
        });
        Spawn([this] {
            while (!stop.load(std::memory_order_relaxed)) {
                void* m = SessionManagerCreate();
                SessionManagerStart(m, UniqueName("storm_manager").c_str());
                SessionManagerStop(m);
                SessionManagerWaitForEnd(m);
                SessionManagerDestroy(m);
            }
        });
        Spawn([this, manager] {
            const std::string nobody = UniqueName("nobody");
            while (!stop.load(std::memory_order_relaxed)) {
                SessionManagerCheckDestActive(manager, name.c_str());
                SessionManagerCheckDestActive(manager, nobody.c_str());
            }
        });
    }
    ~Storm() {
        stop.store(true);
        for (std::thread& t : threads) t.join();
    }
    Storm(const Storm&) = delete;
    Storm& operator=(const Storm&) = delete;

  private:
    void Spawn(std::function<void()> fn) { threads.emplace_back(std::move(fn)); }

    std::string name;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// Many forks, each at a moment when the storm's threads hold whatever they
// hold: every child sets itself up and messages, and ends in time.
TEST(Fork, AChildForkedWhileThreadsHoldTheLibrarysLocksSetsUpAndMessages) {
#ifdef SESSIONLINK_FORK_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers' own locks are not held across fork() (see the top of the "
                    "file); the storm runs in the build without them";
#endif
    constexpr int kForks = 100;
    const std::string name = UniqueName("forking");
    void* manager = SessionManagerCreate();
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(SessionManagerStart(manager, name.c_str()));
    std::atomic<int> sunk{0};
    std::vector<void*> sessions;
    void* sink = SessionCreate();
    SessionSetUserData(sink, &sunk);
    SessionSetRecvPacketHandler(sink, &CountPacket);
    ASSERT_TRUE(SessionManagerInitSession(manager, sink, "sink"));
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(SessionCreate());
        ASSERT_TRUE(SessionManagerInitSession(manager, sessions.back(),
                                              ("poster" + std::to_string(i)).c_str()));
    }

    std::vector<int> codes;
    {
        Storm storm(manager, name, sessions);
        int hungSoFar = 0;
        for (int i = 0; i < kForks && hungSoFar < kMostHung; ++i) {
            // The owner thread keeps the flow going between forks.
            SessionManagerDispatch(manager, 5);
            std::fflush(nullptr);
            const pid_t child = fork();
            ASSERT_GE(child, 0) << std::strerror(errno);
            if (child == 0) _exit(RunChild(name));
            codes.push_back(WaitOrKill(child, kChildMs));
            if (codes.back() == -1) ++hungSoFar;
        }
    }
    int hung = 0;
    int failed = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == -1) ++hung;
        if (codes[i] != 0) ++failed;
        EXPECT_EQ(codes[i], 0) << "fork " << i
                               << (codes[i] == -1 ? ": the child hung and was killed"
                                                  : ": the child failed at step (exit code)");
    }
    EXPECT_EQ(failed, 0) << hung << " of " << codes.size() << " children hung";
    EXPECT_GT(sunk.load(), 0) << "the storm's packets never flowed";

    SessionManagerStop(manager);
    SessionManagerWaitForEnd(manager);
    SessionManagerDestroy(manager);
    SessionDestroy(sink);
    for (void* s : sessions) SessionDestroy(s);
}

// A log handler call in progress on another thread at the fork never ends in
// the child: the child's setter, which waits for the calls in progress of
// the old handler, must not wait for that one.
std::atomic<bool> sinkEntered{false};
std::atomic<bool> sinkReleased{false};

void SESSIONLINK_CALL BlockingLog(void*, int, int, const char*) {
    sinkEntered.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sinkReleased.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Fork, AChildSetsItsLogHandlerWhileTheParentIsInsideOne) {
    const std::string name = UniqueName("logging");
    void* manager = SessionManagerCreate();
    ASSERT_TRUE(SessionManagerStart(manager, name.c_str()));
    void* session = SessionCreate();
    ASSERT_TRUE(SessionManagerInitSession(manager, session, "out"));
    ASSERT_TRUE(SessionLinkSetLogHandler(&BlockingLog, nullptr, SESSIONLINK_LOG_WARNING));
    // Refused at the outgoing cap: logged on the posting thread.
    std::thread poster([&] { Post(session, name, "out", std::vector<unsigned char>(17u << 20)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!sinkEntered.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(sinkEntered.load()) << "the refused post was not logged";

    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const bool off = SessionLinkSetLogHandler(nullptr, nullptr, 0);
        const bool on = SessionLinkSetLogHandler(&QuietLog, nullptr, SESSIONLINK_LOG_INFO);
        _exit(off && on ? 0 : 1);
    }
    EXPECT_GE(child, 0);
    const int code = child > 0 ? WaitOrKill(child, kChildMs) : -2;
    sinkReleased.store(true);
    poster.join();
    EXPECT_EQ(code, 0) << (code == -1 ? "the child's setter hung" : "the child's setter failed");
    EXPECT_TRUE(SessionLinkSetLogHandler(nullptr, nullptr, 0));

    SessionManagerStop(manager);
    SessionManagerWaitForEnd(manager);
    SessionManagerDestroy(manager);
    SessionDestroy(session);
}

}  // namespace
}  // namespace sessionlink::testing
