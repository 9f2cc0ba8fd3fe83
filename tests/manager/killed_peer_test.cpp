// A destination manager whose process is killed (SIGKILL natively,
// TerminateProcess on Windows): the sender's next delivery reports it gone
// through the send-failure handler, and a new manager starts under its name
// at once. One source for both platforms.
#include <gtest/gtest.h>

#include <string>
#include <utility>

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
using sessionlink::testing::kRoleSetUpFailed;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::MakeSignal;
using sessionlink::testing::SignalParent;
using sessionlink::testing::SleepUntilKilled;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitForChild;
using sessionlink::testing::WaitUntil;
namespace platform = sessionlink::platform;

namespace {

struct Notices {
    int count = 0;
    std::string gone;
};

void SESSIONLINK_CALL OnGone(void* userData, const char* manager) {
    auto* notices = static_cast<Notices*>(userData);
    ++notices->count;
    notices->gone = manager;
}

void PostTo(SessionManager& m, const std::string& dest) {
    sessionlink::PacketPtr packet = SharePacket::Make();
    packet->destManager = dest;
    packet->sessionName = "s";
    packet->msgType = 9;
    m.PostPacket(std::move(packet));
}

}  // namespace

TEST_ROLE(killed_destination) {
    // args: manager name, signal raised once the manager runs. Killed by
    // the test while it runs.
    SessionManager m;
    if (!m.Start(args.at(0).c_str())) return kRoleSetUpFailed;
    if (!SignalParent(args.at(1))) return kRoleSetUpFailed;
    return SleepUntilKilled();
}

TEST(KilledPeer, SendersAreToldAndTheNameIsFreeAtOnce) {
    const std::string dest = UniqueName("killed"), readyName = UniqueName("ready");
    platform::Semaphore ready = MakeSignal(readyName);
    SessionManager sender;
    ASSERT_TRUE(sender.Start(UniqueName("sender").c_str()));
    Notices notices;
    auto* session = new Session;
    session->SetUserData(&notices);
    session->SetSendFailHandler(&OnGone);
    ASSERT_TRUE(sender.InitSession(session, "s"));

    ChildProcess child("killed_destination", {dest, readyName});
    ASSERT_TRUE(WaitForChild(ready, child)) << child.Output();
    PostTo(sender, dest);
    ASSERT_TRUE(WaitUntil([&] { return Internals::DestQueueCount(sender) == 1; }, kWaitMs))
        << "delivered to the live destination (its queue is open)";
    EXPECT_FALSE(DispatchUntil(
        sender, [&] { return notices.count > 0; }, 100))
        << "a live destination is not reported gone";

    child.Kill();
    ASSERT_NE(child.Wait(kWaitMs), ChildProcess::kNoExit);
    PostTo(sender, dest);
    ASSERT_TRUE(DispatchUntil(
        sender, [&] { return notices.count > 0; }, kWaitMs));
    EXPECT_EQ(notices.count, 1);
    EXPECT_EQ(notices.gone, dest);
    EXPECT_EQ(Internals::DestQueueCount(sender), 0u) << "the dead destination's queue was let go";

    SessionManager successor;
    EXPECT_TRUE(successor.Start(dest.c_str())) << "the name of a killed manager is free";
    sender.Stop();
    sender.WaitForEnd();
    session->Release();
}
