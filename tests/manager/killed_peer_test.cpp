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
#include "platform/fault_scope.h"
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
using platform::FaultPoint;
using platform::FaultScope;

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
    // args: manager name, signal raised once the manager runs, and
    // optionally a manager to post one packet to (session "s") first. Killed
    // by the test while it runs.
    SessionManager m;
    if (!m.Start(args.at(0).c_str())) return kRoleSetUpFailed;
    if (args.size() > 2) PostTo(m, args.at(2));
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

// The idle sweep probes each manager its sessions have exchanged packets
// with. A probe that cannot look (here refused once by the fault table, as
// when the process is out of descriptors) says nothing about the peer: the
// sweep counts it, raises no notice and keeps the pair, so that the peer's
// death is still told once the probe can look again.
TEST(KilledPeer, ASweepThatCannotTellKeepsThePairAndTellsOfTheDeathLater) {
    const std::string peer = UniqueName("swept"), readyName = UniqueName("ready");
    const std::string self = UniqueName("sweeper");
    platform::Semaphore ready = MakeSignal(readyName);
    // The first probe call fails. The scope spans the manager's life (no
    // worker runs while the table is swapped); the peer's name is met only
    // through a received packet, so the sweep's is the first probe of it.
    FaultScope refuse(FaultPoint::kProbe, 1);
    SessionManager m;
    ASSERT_TRUE(m.Start(self.c_str()));
    Notices notices;
    auto* session = new Session;
    session->SetUserData(&notices);
    session->SetSendFailHandler(&OnGone);
    ASSERT_TRUE(m.InitSession(session, "s"));

    ChildProcess child("killed_destination", {peer, readyName, self});
    ASSERT_TRUE(WaitForChild(ready, child)) << child.Output();
    auto paired = [&] {
        for (const auto& p : Internals::Peers(m)) {
            if (p.managerName == peer) return true;
        }
        return false;
    };
    ASSERT_TRUE(DispatchUntil(m, paired, kWaitMs)) << "the received packet made no pair";
    // One sweep could not tell, a later one looked (and found it alive).
    EXPECT_TRUE(DispatchUntil(
        m, [&] { return Internals::LivenessUnknown(m) == 1 && refuse.Calls() >= 2; }, kWaitMs))
        << "probe calls " << refuse.Calls() << ", unknown " << Internals::LivenessUnknown(m);
    EXPECT_EQ(notices.count, 0) << "a probe that could not look reported its peer gone";
    EXPECT_TRUE(paired()) << "a probe that could not look dropped the pair";

    child.Kill();
    ASSERT_NE(child.Wait(kWaitMs), ChildProcess::kNoExit);
    EXPECT_TRUE(DispatchUntil(
        m, [&] { return notices.count > 0; }, kWaitMs))
        << "the sweep never told of the peer's death";
    EXPECT_EQ(notices.count, 1);
    EXPECT_EQ(notices.gone, peer);
    m.Stop();
    m.WaitForEnd();
    session->Release();
    // A successor takes the name over, and with it what the killed peer left.
    SessionManager successor;
    EXPECT_TRUE(successor.Start(peer.c_str()));
}
