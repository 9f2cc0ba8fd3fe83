// Each process-wide lock held by another thread at the moment of a fork():
// the fork waits for it (its prepare handler), so that the child finds it
// free. The other thread holds the lock through the lock's own fork
// handlers, which reach locks that the library's calls hold too briefly for a
// storm of threads to be caught in them reliably. (The stuck gates' lock is
// left out: only a gate another process keeps leads a call to it.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "packet/recycling/packet_pool.h"
#include "platform/event_log.h"
#include "platform/fork_guard.h"
#include "platform/liveness_probe.h"
#include "platform/posix/namespace_dir.h"
#include "session/session_creator_registry.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"

namespace sessionlink {
namespace {

using platform::ForkOrder;
using testing::UniqueName;

struct Case {
    const char* name;
    ForkOrder order;
    // In the child: a call that takes the lock.
    std::function<bool()> use;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"probe cache", ForkOrder::kProbeCache,
         [] {
             platform::ProbeLiveness(platform::ObjectKind::kSection, "no_such_object");
             return true;
         }},
        {"namespace directories", ForkOrder::kNamespaceDirs,
         [] {
             // Not through an object: its holder mark would start a thread,
             // which ThreadSanitizer refuses in a child like this one.
             platform::posix::NamespaceDir::Ref dir;
             return platform::posix::NamespaceDir::Get(dir) == platform::Status::kOk;
         }},
        {"handle table", ForkOrder::kHandleTable,
         [] {
             void* session = SessionCreate();
             SessionDestroy(session);
             return session != nullptr;
         }},
        {"creator registry", ForkOrder::kCreatorRegistry,
         [] {
             return SessionCreatorRegistry::Instance().RegisterCreator(
                 UniqueName("forked_creator").c_str(), tagSessionCreatorNode{});
         }},
        {"packet pool", ForkOrder::kPacketPool,
         [] {
             PacketPool::AddUser();
             PacketPool::RemoveUser();
             return PacketPool::Kept() == 0;
         }},
        {"log sink", ForkOrder::kLogSink,
         [] {
             platform::SetLogSink(nullptr, nullptr, nullptr, 0);
             return true;
         }},
    };
    return cases;
}

// -1 when the child had to be killed.
int WaitOrKill(pid_t child, int ms) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ForkLocks, AForkWhileAnotherThreadHoldsALockGivesTheChildItFree) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const platform::ForkHandlers h = platform::RecordedForkHandlers(c.order);
        ASSERT_NE(h.prepare, nullptr) << "no fork handlers recorded";
        ASSERT_NE(h.parent, nullptr);
        std::atomic<bool> held{false};
        std::atomic<bool> forked{false};
        // Long enough that a fork that does not wait for the lock copies it
        // held; the fork that waits is that much slower, no more. The holder
        // then lives until the fork is over: ThreadSanitizer reports a
        // thread that ended unjoined as leaked in the child.
        std::thread holder([&] {
            h.prepare();
            held.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            h.parent();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (!forked.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) _exit(c.use() ? 0 : 1);
        forked.store(true);
        holder.join();
        ASSERT_GE(child, 0);
        const int code = WaitOrKill(child, 15000);
        EXPECT_EQ(code, 0) << (code == -1 ? "the child hung on the lock" : "the call failed");
    }
}

}  // namespace
}  // namespace sessionlink
