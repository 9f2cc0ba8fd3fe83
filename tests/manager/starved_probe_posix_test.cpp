// A sender out of file descriptors: its liveness probe of a destination it
// has not looked at yet cannot open anything. That says nothing about the
// destination, which is alive: no send-failure notice, the packet dropped
// and counted, and delivery as before once descriptors are free again.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "contract_support.h"
#include "manager/manager_test_util.h"
#include "packet/share_packet.h"
#include "session/session.h"
#include "support/roles.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::Session;
using sessionlink::SessionManager;
using sessionlink::SharePacket;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::DispatchUntil;
using sessionlink::testing::kHangMs;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleSetUpFailed;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::kRoleUnexpected;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::MakeSignal;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitForChild;
using sessionlink::testing::WaitUntil;
namespace platform = sessionlink::platform;

namespace {

int gNotices = 0;

void SESSIONLINK_CALL OnGone(void*, const char* manager) {
    ++gNotices;
    std::printf("told that %s is gone\n", manager);
}

void PostTo(SessionManager& m, const std::string& dest) {
    sessionlink::PacketPtr packet = SharePacket::Make();
    packet->destManager = dest;
    packet->sessionName = "s";
    packet->msgType = 9;
    m.PostPacket(std::move(packet));
}

// Takes every descriptor left under a lowered soft limit; gives them back
// (and the limit) when it goes.
class Starved {
  public:
    Starved() {
        ok = getrlimit(RLIMIT_NOFILE, &saved) == 0;
        rlimit low = saved;
        if (low.rlim_cur > 512) low.rlim_cur = 512;
        ok = ok && setrlimit(RLIMIT_NOFILE, &low) == 0;
        for (int fd; ok && (fd = dup(0)) >= 0;) fds.push_back(fd);
        ok = ok && errno == EMFILE;
    }
    ~Starved() {
        for (int fd : fds) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    bool ok = false;

  private:
    rlimit saved{};
    std::vector<int> fds;
};

}  // namespace

TEST_ROLE(starved_sender) {
    // args: a live destination's name. Exit code: which step went wrong.
    SessionManager sender;
    const std::string self = UniqueName("starved");
    if (!sender.Start(self.c_str())) return kRoleSetUpFailed;
    auto* session = new Session;
    session->SetUserData(&gNotices);
    session->SetSendFailHandler(&OnGone);
    if (!sender.InitSession(session, "s")) return kRoleSetUpFailed;
    // One delivery (to itself) before the descriptors run out: the undefined
    // behaviour sanitizer checks an object's dynamic type through a pipe
    // the first time it meets the type, which it could not make later.
    PostTo(sender, self);
    if (!WaitUntil([&] { return Internals::DestQueueCount(sender) == 1; }, kWaitMs)) {
        return kRoleSetUpFailed;
    }
    const std::string dest = args.at(0);
    int code = kRoleOk;
    {
        Starved starved;
        if (!starved.ok) {
            code = kRoleSetUpFailed;
        } else {
            // All three answered before the descriptors come back: a later
            // batch delivered after that would open the queue.
            for (int i = 0; i < 3; ++i) PostTo(sender, dest);
            if (!WaitUntil([&] { return Internals::LivenessUnknown(sender) >= 3; }, kWaitMs)) {
                std::printf("the probe never said it could not tell\n");
                code = kRoleStepFailed;
            }
        }
    }
    // The starved deliveries raised no notice; one sweep's worth of time.
    if (DispatchUntil(
            sender, [] { return gNotices > 0; }, 1500))
        code = kRoleUnexpected;
    if (Internals::DestQueueCount(sender) != 1) {
        std::printf("a starved delivery opened the destination's queue\n");
        code = kRoleUnexpected;
    }
    PostTo(sender, dest);
    if (!WaitUntil([&] { return Internals::DestQueueCount(sender) == 2; }, kWaitMs)) {
        std::printf("not delivered once descriptors were free\n");
        code = kRoleStepFailed;
    }
    if (DispatchUntil(
            sender, [] { return gNotices > 0; }, 100))
        code = kRoleUnexpected;
    sender.Stop();
    sender.WaitForEnd();
    session->Release();
    return code;
}

TEST(StarvedProbe, ASenderOutOfDescriptorsDropsAndCountsButRaisesNoNotice) {
    const std::string dest = UniqueName("alive"), readyName = UniqueName("ready");
    platform::Semaphore ready = MakeSignal(readyName);
    ChildProcess destination("killed_destination", {dest, readyName});
    ASSERT_TRUE(WaitForChild(ready, destination)) << destination.Output();
    ChildProcess sender("starved_sender", {dest});
    EXPECT_EQ(sender.Wait(kHangMs), 0u)
        << "codes: 2 set-up, 3 a step, 1 a notice or a queue opened\n"
        << sender.Output();
    destination.Kill();
    // Its successor takes the name over, and with it what the killed one left.
    SessionManager successor;
    EXPECT_TRUE(successor.Start(dest.c_str()));
}
