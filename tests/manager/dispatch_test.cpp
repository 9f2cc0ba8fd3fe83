// The owner thread's dispatch without a message loop (SessionManager::
// Dispatch, exported as SessionManagerDispatch): what it runs, where, how
// long it waits, whom it refuses, a handler that destroys the manager, and a
// handler that dispatches again, and a handler that throws. One source for
// Windows and elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "manager/dest_liveness.h"
#include "manager/manager_test_util.h"
#include "manager/nested_order.h"
#include "platform/platform.h"
#include "session/session.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::CheckDestActive;
using sessionlink::Session;
using sessionlink::SessionManager;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::NestedOrder;
using sessionlink::testing::PostedOrder;
using sessionlink::testing::UniqueName;
using sessionlink::testing::Watchdog;
namespace platform = sessionlink::platform;

namespace {

// What a session's send-failure handler saw.
struct Seen {
    int notices = 0;
    uint32_t thread = 0;
    std::string last;
    SessionManager* destroyOnNotice = nullptr;
};

void SESSIONLINK_CALL OnNotice(void* userData, const char* gone) {
    auto* seen = static_cast<Seen*>(userData);
    ++seen->notices;
    seen->thread = platform::Thread::CurrentId();
    seen->last = gone;
    if (seen->destroyOnNotice != nullptr) std::exchange(seen->destroyOnNotice, nullptr)->Destroy();
}

// A started manager with one session "s" whose notices land in `seen`.
struct Owner {
    explicit Owner(SessionManager* m = new SessionManager) : manager(m) {
        session->SetUserData(&seen);
        session->SetSendFailHandler(&OnNotice);
        started = manager->Start(name.c_str()) && manager->InitSession(session, "s");
    }
    ~Owner() {
        if (manager != nullptr) manager->Destroy();
        session->Release();
    }
    void Notice(const std::string& gone) { Internals::QueueSendFailNotice(*manager, "s", gone); }

    Seen seen;
    const std::string name = UniqueName("dispatch");
    SessionManager* manager;
    Session* session = new Session;
    bool started = false;
};

// A send-failure handler that records each notice's gone manager and throws
// for those in throwOn: after destroying the manager first, with
// destroyFirst; the first notice's call, with nested, dispatches again and
// catches what that throws.
struct Throwing {
    SessionManager* manager = nullptr;
    std::set<std::string> throwOn;
    bool destroyFirst = false;
    bool nested = false;
    bool caughtNested = false;
    std::vector<std::string> calls;
};

void SESSIONLINK_CALL OnNoticeThrowing(void* userData, const char* gone) {
    auto* t = static_cast<Throwing*>(userData);
    t->calls.emplace_back(gone);
    if (t->nested && t->calls.size() == 1) {
        try {
            t->manager->Dispatch(0);
        } catch (const std::runtime_error&) {
            t->caughtNested = true;
        }
        return;
    }
    if (t->throwOn.count(gone) == 0) return;
    if (t->destroyFirst) std::exchange(t->manager, nullptr)->Destroy();
    throw std::runtime_error(gone);
}

// An Owner whose session's notices go to OnNoticeThrowing.
struct ThrowingOwner : Owner {
    explicit ThrowingOwner(std::set<std::string> throwOn) {
        thrower.manager = manager;
        thrower.throwOn = std::move(throwOn);
        session->SetUserData(&thrower);
        session->SetSendFailHandler(&OnNoticeThrowing);
    }
    // The manager is gone and its name free: a new one starts under it.
    bool NameFree() const {
        SessionManager again;
        return !CheckDestActive(name.c_str()) && again.Start(name.c_str());
    }
    Throwing thrower;
};

using Calls = std::vector<std::string>;

}  // namespace

TEST(Dispatch, RunsEveryPendingNoticeOnTheOwnerThreadAndCountsThem) {
    Owner o;
    ASSERT_TRUE(o.started);
    EXPECT_EQ(o.manager->Dispatch(0), 0) << "nothing pending";
    o.Notice("a");
    o.Notice("b");
    o.Notice("c");
    EXPECT_EQ(o.seen.notices, 0) << "handlers run only inside dispatch";
    EXPECT_EQ(o.manager->Dispatch(0), 3);
    EXPECT_EQ(o.seen.notices, 3);
    EXPECT_EQ(o.seen.last, "c") << "in the order they were queued";
    EXPECT_EQ(o.seen.thread, platform::Thread::CurrentId());
    EXPECT_EQ(o.manager->Dispatch(0), 0) << "each is handed over once";
}

TEST(Dispatch, WaitsForWhatArrivesFromAnotherThreadUpToItsTimeOut) {
    Owner o;
    ASSERT_TRUE(o.started);
    EXPECT_EQ(o.manager->Dispatch(30), 0) << "the time-out passed with nothing pending";

    std::thread later([&] {
        platform::Thread::Sleep(50);
        o.Notice("late");
    });
    int handed = 0;
    {
        Watchdog dog("Dispatch with a notice on its way");
        handed = o.manager->Dispatch(static_cast<int>(kWaitMs));
    }
    later.join();
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(o.seen.notices, 1);
    EXPECT_EQ(o.seen.thread, platform::Thread::CurrentId()) << "not the thread that queued it";
}

TEST(Dispatch, RefusesOtherThreadsAndAManagerNotStarted) {
    SessionManager idle;
    EXPECT_EQ(idle.Dispatch(0), -1) << "not started";

    Owner o;
    ASSERT_TRUE(o.started);
    o.Notice("kept");
    int fromOther = 0;
    std::thread([&] { fromOther = o.manager->Dispatch(0); }).join();
    EXPECT_EQ(fromOther, -1);
    EXPECT_EQ(o.seen.notices, 0) << "a refused call runs nothing";
    EXPECT_EQ(o.manager->Dispatch(0), 1) << "the owner still gets it";

    ASSERT_TRUE(o.manager->Stop());
    EXPECT_EQ(o.manager->Dispatch(0), -1) << "stopped";
}

// An unbounded wait ends when another thread stops the manager. A stop that
// came before the owner even entered Dispatch (a busy machine) is refused
// with -1 and proves nothing: the round is made again, a few times at most.
TEST(Dispatch, AnUnboundedWaitEndsWhenTheManagerIsStopped) {
    int handed = -1;
    for (int round = 0; round < 5 && handed == -1; ++round) {
        Owner o;
        ASSERT_TRUE(o.started);
        std::thread stopper([&] {
            platform::Thread::Sleep(50);
            o.manager->Stop();
        });
        {
            Watchdog dog("Dispatch(-1) across Stop");
            handed = o.manager->Dispatch(-1);
        }
        stopper.join();
    }
    EXPECT_EQ(handed, 0) << "the wait returned, as after a stop during it";
}

// A handler may destroy the manager it is dispatched from: the rest of the
// batch is only released, and Dispatch returns without touching the manager
// (the sanitizers would see a use after free).
TEST(Dispatch, AHandlerThatDestroysTheManagerEndsTheCall) {
    Owner o;
    ASSERT_TRUE(o.started);
    o.seen.destroyOnNotice = o.manager;
    o.Notice("first");
    o.Notice("second");
    SessionManager* manager = std::exchange(o.manager, nullptr);
    EXPECT_EQ(manager->Dispatch(0), 1) << "the second was released, not handed over";
    EXPECT_EQ(o.seen.notices, 1);
    EXPECT_FALSE(o.session->Registered()) << "the manager let go of its session";
}

// Dispatch called from a handler goes on with the packets the outer call had
// still to hand over before those that arrived since: one sender's packets
// reach the handler in the order posted, each once, and the outer call hands
// over nothing after the nested one emptied the list.
TEST(Dispatch, ANestedDispatchKeepsOneSendersOrder) {
    int nestedHanded = -2;
    NestedOrder o([&](SessionManager& m) { nestedHanded = m.Dispatch(0); });
    ASSERT_TRUE(o.ready);
    ASSERT_TRUE(o.PostAndAwait(1, NestedOrder::kHalf));
    const int handed = o.receiver.Dispatch(0);
    EXPECT_TRUE(o.secondHalfWaited);
    EXPECT_EQ(o.order, PostedOrder());
    EXPECT_EQ(nestedHanded, 2 * NestedOrder::kHalf - 1) << "the rest of the first half, then all";
    EXPECT_EQ(handed, 1) << "each call counts what it handed over itself";
    EXPECT_EQ(o.receiver.Dispatch(0), 0) << "nothing is handed twice";
}

// The exception passes to Dispatch's caller, and the manager is as before
// the call: what followed the notice that threw is pending (and wakes the
// owner), what arrives later wakes it too, and a destroy on the owner thread
// frees the manager and its name at once.
TEST(Dispatch, AHandlerThatThrowsLeavesTheManagerAsBeforeTheCall) {
    ThrowingOwner o({"a", "c"});
    ASSERT_TRUE(o.started);
    o.Notice("a");
    o.Notice("b");
    o.Notice("c");
    EXPECT_THROW(o.manager->Dispatch(0), std::runtime_error);
    EXPECT_EQ(o.thrower.calls, Calls({"a"}));
    EXPECT_TRUE(Internals::OwnerWakePending(*o.manager)) << "b and c are pending";
    EXPECT_THROW(o.manager->Dispatch(0), std::runtime_error);
    EXPECT_EQ(o.thrower.calls, Calls({"a", "b", "c"}));
    EXPECT_FALSE(Internals::OwnerWakePending(*o.manager)) << "nothing is pending";
    o.Notice("d");
    EXPECT_TRUE(Internals::OwnerWakePending(*o.manager)) << "a later notice wakes the owner";
    EXPECT_EQ(o.manager->Dispatch(0), 1);
    EXPECT_EQ(o.thrower.calls, Calls({"a", "b", "c", "d"}));
    std::exchange(o.manager, nullptr)->Destroy();
    EXPECT_TRUE(o.NameFree());
    EXPECT_FALSE(o.session->Registered());
}

// A handler that destroys its manager and then throws: the deletion still
// happens as the exception leaves the drain (and nothing of the manager is
// touched after it: the sanitizers would see it).
TEST(Dispatch, AHandlerThatDestroysTheManagerAndThrowsStillFreesIt) {
    ThrowingOwner o({"a"});
    ASSERT_TRUE(o.started);
    o.thrower.destroyFirst = true;
    o.Notice("a");
    o.Notice("b");
    SessionManager* manager = std::exchange(o.manager, nullptr);
    EXPECT_THROW(manager->Dispatch(0), std::runtime_error);
    EXPECT_EQ(o.thrower.calls, Calls({"a"}));
    EXPECT_TRUE(o.NameFree());
    EXPECT_FALSE(o.session->Registered());
}

// A nested dispatch whose handler throws, caught by the outer handler: the
// outer call goes on with the rest, in order, and the manager is left as
// before both calls.
TEST(Dispatch, AThrowCaughtAroundANestedDispatchLetsTheOuterCallGoOn) {
    ThrowingOwner o({"b"});
    ASSERT_TRUE(o.started);
    o.thrower.nested = true;
    o.Notice("a");
    o.Notice("b");
    o.Notice("c");
    EXPECT_EQ(o.manager->Dispatch(0), 2) << "a and c; b was the nested call's";
    EXPECT_TRUE(o.thrower.caughtNested);
    EXPECT_EQ(o.thrower.calls, Calls({"a", "b", "c"}));
    std::exchange(o.manager, nullptr)->Destroy();
    EXPECT_TRUE(o.NameFree());
}
