// Start, Stop, WaitForEnd and destruction of a manager, including the ways
// they fail and what they must leave behind: the cases that hold on every
// platform (manager_lifecycle_win32_test.cpp has the window's).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "manager/dest_liveness.h"
#include "manager/manager_test_util.h"
#include "platform/platform.h"
#include "queue/queue_names.h"
#include "sessionlink/sessionlink.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::CheckDestActive;
using sessionlink::ExportedSession;
using sessionlink::SessionManager;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::QueueMutexHolder;
using sessionlink::testing::QueueSectionIsFree;
using sessionlink::testing::Record;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitUntil;
using sessionlink::testing::Watchdog;
namespace platform = sessionlink::platform;

namespace {

enum class Op { kStart, kStartOtherName, kStartNull, kStop, kWaitForEnd };

struct Step {
    Op op;
    bool result;  // for kWaitForEnd: it returned 0
};

const char* OpName(Op op) {
    switch (op) {
        case Op::kStart:
            return "Start";
        case Op::kStartOtherName:
            return "Start under another name";
        case Op::kStartNull:
            return "Start(null)";
        case Op::kStop:
            return "Stop";
        case Op::kWaitForEnd:
            return "WaitForEnd";
    }
    return "?";
}

}  // namespace

// Each case runs its steps on a fresh manager. After every step the manager's
// name, its started flag and the liveness probe must agree with what the
// successful steps so far imply.
TEST(ManagerLifecycle, StartStopAndWaitForEndEdgeCases) {
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"null name, then a real one", {{Op::kStartNull, false}, {Op::kStart, true}}},
        {"start twice", {{Op::kStart, true}, {Op::kStartOtherName, false}}},
        {"start after stop", {{Op::kStart, true}, {Op::kStop, true}, {Op::kStart, false}}},
        {"start after stop and wait",
         {{Op::kStart, true}, {Op::kStop, true}, {Op::kWaitForEnd, true}, {Op::kStart, false}}},
        {"stop, never started", {{Op::kStop, false}, {Op::kStart, true}}},
        {"stop twice", {{Op::kStart, true}, {Op::kStop, true}, {Op::kStop, false}}},
        {"wait, never started", {{Op::kWaitForEnd, true}, {Op::kStart, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = UniqueName("life");
        const std::string other = UniqueName("life_other");
        auto manager = std::make_unique<SessionManager>();
        bool started = false;
        std::string expectedName;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(OpName(step.op));
            bool result = false;
            switch (step.op) {
                case Op::kStart:
                    result = static_cast<bool>(manager->Start(name.c_str()));
                    // On a manager that is not started the name is taken
                    // first, and kept when a later step of Start fails.
                    expectedName = name;
                    break;
                case Op::kStartOtherName:
                    result = static_cast<bool>(manager->Start(other.c_str()));
                    break;
                case Op::kStartNull:
                    result = static_cast<bool>(manager->Start(nullptr));
                    break;
                case Op::kStop:
                    result = manager->Stop();
                    break;
                case Op::kWaitForEnd: {
                    Watchdog dog("WaitForEnd");
                    result = manager->WaitForEnd() == 0;
                    break;
                }
            }
            EXPECT_EQ(result, step.result);
            if (result && step.op == Op::kStart) started = true;
            if (result && step.op == Op::kStop) started = false;
            EXPECT_EQ(manager->Started(), started);
            EXPECT_EQ(manager->ManagerName(), expectedName);
            EXPECT_EQ(CheckDestActive(name.c_str()), started);
            EXPECT_FALSE(CheckDestActive(other.c_str()));
        }
        Watchdog dog("destruction");
        manager.reset();
    }
}

// No worker was ever started, so there is nothing to join: WaitForEnd returns
// (the watchdog fails a hang) and starts nothing.
TEST(ManagerLifecycle, WaitForEndOnANeverStartedManagerReturnsAtOnce) {
    SessionManager manager;
    {
        Watchdog dog("WaitForEnd");
        EXPECT_EQ(manager.WaitForEnd(), 0);
    }
    EXPECT_FALSE(Internals::SendThread(manager).ThreadStarted());
    EXPECT_FALSE(Internals::RecvThread(manager).ThreadStarted());
}

// A batch the send thread took before Stop goes on being delivered after Stop
// emptied destQueues, and opens a destination queue again. To get Stop into
// the middle of a batch, a first delivery is stalled on a destination's queue
// mutex while a long second batch piles up behind it; Stop runs as soon as the
// send thread has taken that second batch.
TEST(ManagerLifecycle, WaitForEndClosesQueuesOpenedByABatchTakenBeforeStop) {
    constexpr int kBatch = 300;
    const std::string slowName = UniqueName("slow_dest");
    const std::string destName = UniqueName("dest");
    SessionManager sender, slow;
    auto dest = std::make_unique<SessionManager>();
    ASSERT_TRUE(sender.Start(UniqueName("sender").c_str()));
    ASSERT_TRUE(slow.Start(slowName.c_str()));
    ASSERT_TRUE(dest->Start(destName.c_str()));
    auto* session = new ExportedSession;
    ASSERT_TRUE(sender.InitSession(session, "s"));

    QueueMutexHolder holder(slowName, kWaitMs);
    ASSERT_TRUE(holder.WaitHeld(kWaitMs));
    ASSERT_TRUE(holder.Ok());

    tagSharePacketData toSlow = Record(slowName, "s");
    ASSERT_TRUE(SessionPostPacket(session->ToHandle(), &toSlow));
    ASSERT_TRUE(WaitUntil([&] { return Internals::OutgoingCount(sender) == 0; }, kWaitMs))
        << "the send thread took the stalling packet";
    tagSharePacketData toDest = Record(destName, "s");
    for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(SessionPostPacket(session->ToHandle(), &toDest));
    holder.Release();
    ASSERT_TRUE(WaitUntil([&] { return Internals::OutgoingCount(sender) == 0; }, kWaitMs))
        << "the send thread took the long batch";
    ASSERT_TRUE(sender.Stop());
    ASSERT_TRUE(WaitUntil([&] { return Internals::SendDrains(sender) >= 2; }, kWaitMs))
        << "the long batch was delivered to its end";
    const size_t openedAfterStop = Internals::DestQueueCount(sender);
    {
        Watchdog dog("WaitForEnd");
        sender.WaitForEnd();
    }
    EXPECT_EQ(Internals::DestQueueCount(sender), 0u);
    if (openedAfterStop == 0) {
        std::printf("note: Stop did not overlap the batch this time\n");
    }

    // The sender holds nothing of the destination's queue any more.
    ASSERT_TRUE(dest->Stop());
    dest->WaitForEnd();
    dest.reset();
    EXPECT_TRUE(QueueSectionIsFree(destName));
    SessionManager destAgain;
    EXPECT_TRUE(destAgain.Start(destName.c_str()));
    session->Release();
}

// A manager whose send signal the system refused reports itself unmade; one
// whose first worker cannot start refuses Start and gives its name back.
TEST(ManagerLifecycle, RefusalsOfTheSystemLeaveNothingHalfMade) {
    {
        platform::FaultScope refuse(platform::FaultPoint::kSemaphoreCreate);
        SessionManager unmade;
        EXPECT_FALSE(unmade.Constructed());
        EXPECT_FALSE(unmade.Start(UniqueName("unmade").c_str()));
    }
    const std::string name = UniqueName("no_thread");
    SessionManager manager;
    {
        platform::FaultScope refuse(platform::FaultPoint::kThreadStart);
        Watchdog dog("Start");
        EXPECT_FALSE(manager.Start(name.c_str()));
    }
    EXPECT_FALSE(manager.Started());
    EXPECT_FALSE(CheckDestActive(name.c_str()));
    EXPECT_TRUE(QueueSectionIsFree(name));
    SessionManager other;
    EXPECT_TRUE(other.Start(name.c_str())) << "the name is free again";
}
