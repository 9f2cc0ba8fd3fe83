// The message window: handlers run on the thread that created the manager,
// only when that thread pumps, and survive a handler that destroys its own
// manager or throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "manager/dest_liveness.h"
#include "manager/fenced_allocation.h"
#include "manager/manager_test_util.h"
#include "manager/manager_test_win32.h"
#include "manager/nested_order.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/roles.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::CheckDestActive;
using sessionlink::Session;
using sessionlink::SessionManager;
using sessionlink::testing::AsManager;
using sessionlink::testing::AsSession;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::DestroyManagerHandle;
using sessionlink::testing::FenceAllocations;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::kWindowClass;
using sessionlink::testing::ManagerWindowsOfThisThread;
using sessionlink::testing::NestedOrder;
using sessionlink::testing::PollUntil;
using sessionlink::testing::PostedOrder;
using sessionlink::testing::PumpFor;
using sessionlink::testing::PumpUntil;
using sessionlink::testing::ThreadWatch;
using sessionlink::testing::UniqueName;

namespace {

bool WaitSignalled(HANDLE h, uint32_t timeoutMs) {
    DWORD r = WaitForSingleObject(h, timeoutMs);
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

// What a session's handlers saw.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<DWORD> thread{0};
    std::string manager;
};

void SESSIONLINK_CALL RecordSendFail(void* userData, const char* managerName) {
    auto* seen = static_cast<Seen*>(userData);
    seen->thread = GetCurrentThreadId();
    seen->manager = managerName;
    ++seen->calls;
}

Session* NewListener(Seen* seen) {
    auto* session = new Session;
    session->SetUserData(seen);
    session->SetSendFailHandler(&RecordSendFail);
    return session;
}

}  // namespace

TEST(MessageWindow, AWakeFromAnotherThreadRunsTheHandlerOnTheOwnerThread) {
    SessionManager m;
    ASSERT_TRUE(m.Start(UniqueName("owner").c_str()));
    Seen seen;
    Session* session = NewListener(&seen);
    ASSERT_TRUE(m.InitSession(session, "s"));

    DWORD feeder = 0;
    std::thread([&] {
        feeder = GetCurrentThreadId();
        Internals::QueueSendFailNotice(m, "s", "gone_manager");
    }).join();
    EXPECT_EQ(seen.calls.load(), 0) << "nothing runs before the owner pumps";
    ASSERT_TRUE(PumpUntil([&] { return seen.calls.load() == 1; }, kWaitMs));
    EXPECT_EQ(seen.thread.load(), GetCurrentThreadId());
    EXPECT_NE(seen.thread.load(), feeder);
    EXPECT_EQ(seen.manager, "gone_manager");
    EXPECT_EQ(Internals::OwnerThreadId(m), GetCurrentThreadId());
    ASSERT_TRUE(m.Stop());
    m.WaitForEnd();
    session->Release();
}

// A handler that runs a message loop of its own lets the wake message reach
// the window procedure inside it: that nested drain goes on with the packets
// the outer drain had still to hand over, so one sender's packets keep their
// order, as with a nested SessionManagerDispatch.
TEST(MessageWindow, AHandlerThatPumpsMessagesKeepsOneSendersOrder) {
    NestedOrder o([](SessionManager&) { PumpFor(0); });
    ASSERT_TRUE(o.ready);
    ASSERT_TRUE(o.PostAndAwait(1, NestedOrder::kHalf));
    ASSERT_TRUE(PumpUntil([&] { return o.order.size() >= PostedOrder().size(); }, kWaitMs));
    EXPECT_TRUE(o.secondHalfWaited);
    EXPECT_EQ(o.order, PostedOrder());
}

TEST(MessageWindow, TwoManagersShareOneClassAndHaveTwoWindows) {
    SessionManager first, second;
    HWND a = static_cast<HWND>(Internals::MsgWindow(first));
    HWND b = static_cast<HWND>(Internals::MsgWindow(second));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);

    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    ATOM atom = static_cast<ATOM>(GetClassInfoExW(GetModuleHandleW(nullptr), kWindowClass, &info));
    ASSERT_NE(atom, 0) << "registered under the executable's module";
    for (HWND w : {a, b}) {
        wchar_t className[64] = {};
        ASSERT_GT(GetClassNameW(w, className, 64), 0);
        EXPECT_STREQ(className, kWindowClass);
        EXPECT_EQ(GetClassLongW(w, GCW_ATOM), atom) << "one registration behind both";
        EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());
    }
    const auto windows = ManagerWindowsOfThisThread();
    EXPECT_EQ(std::count(windows.begin(), windows.end(), a), 1);
    EXPECT_EQ(std::count(windows.begin(), windows.end(), b), 1);
}

TEST_ROLE(create_managers_at_once) {
    // args: thread count. A fresh process, so the class is not registered
    // yet: every thread's manager races to be the first.
    const int threads = std::stoi(args[0]);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> ready{0}, failed{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            ++ready;
            if (!WaitSignalled(go, kWaitMs)) return;
            void* m = SessionManagerCreate();
            if (m == nullptr) {
                ++failed;
                return;
            }
            DestroyManagerHandle(m);
        });
    }
    PollUntil([&] { return ready.load() == threads; }, kWaitMs);
    SetEvent(go);
    for (auto& t : pool) t.join();
    CloseHandle(go);
    std::printf("%d of %d creations failed\n", failed.load(), threads);
    return failed.load() == 0 ? kRoleOk : kRoleStepFailed;
}

// The first managers of a process, made on many threads at the same moment,
// all get their window: none may find the class not registered yet.
TEST(MessageWindow, FirstManagersMadeAtOnceOnManyThreadsAllGetAWindow) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ChildProcess child("create_managers_at_once", {"8"});
        ASSERT_EQ(child.Wait(20000), 0u) << child.Output();
    }
}

// The manager lives on a helper thread that only ever blocks in waits. Its
// notice stays in incoming, and pumping on another thread does not reach it.
TEST(MessageWindow, AManagerOnAThreadThatNeverPumpsCallsNoHandler) {
    Seen seen;
    HANDLE fed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE checked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> ownerOk{false};
    std::atomic<size_t> leftInIncoming{0};
    std::thread owner([&] {
        SessionManager m;
        Session* session = NewListener(&seen);
        if (m.Start(UniqueName("no_pump").c_str()) && m.InitSession(session, "s")) {
            ownerOk = true;
            Internals::QueueSendFailNotice(m, "s", "gone");
            std::thread([&] { Internals::QueueSendFailNotice(m, "s", "gone_too"); }).join();
            SetEvent(fed);
            WaitSignalled(checked, kWaitMs);
            leftInIncoming = Internals::IncomingCount(m);
            m.Stop();
            m.WaitForEnd();
        } else {
            SetEvent(fed);
        }
        session->Release();
    });
    ASSERT_TRUE(WaitSignalled(fed, kWaitMs));
    PumpFor(500);
    EXPECT_EQ(seen.calls.load(), 0);
    SetEvent(checked);
    owner.join();
    EXPECT_TRUE(ownerOk);
    EXPECT_EQ(leftInIncoming.load(), 2u) << "both notices were still waiting";
    EXPECT_EQ(seen.calls.load(), 0);
    CloseHandle(fed);
    CloseHandle(checked);
}

namespace {

// A session's view of a manager whose handler may destroy it.
struct Destroyer {
    void* manager = nullptr;
    bool destroy = false;
    int calls = 0;
};

void SESSIONLINK_CALL DestroyOnFail(void* userData, const char*) {
    auto* d = static_cast<Destroyer*>(userData);
    ++d->calls;
    if (d->destroy) DestroyManagerHandle(d->manager);
}

void SESSIONLINK_CALL DestroyOnPacket(void* userData, const tagSharePacketData*) {
    DestroyOnFail(userData, nullptr);
}

}  // namespace

// The first packet of a batch goes to a handler that destroys the manager;
// two more, for another session, are still in the batch. Whether the batch
// holds notices or received packets, nothing more is handed over, nothing
// crashes, the workers are gone and the name is free. The manager is fenced:
// touching it once it has been freed faults instead of reading stale memory.
TEST(MessageWindow, AHandlerThatDestroysItsOwnManagerEndsTheBatch) {
    enum class Kind { kNotices, kReceived };
    const struct {
        const char* label;
        Kind kind;
    } cases[] = {{"send-failure notices", Kind::kNotices}, {"received packets", Kind::kReceived}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = UniqueName("self_destroy");
        FenceAllocations fence(sizeof(sessionlink::ExportedSessionManager));
        void* handle = SessionManagerCreate();
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(SessionManagerStart(handle, name.c_str()));
        SessionManager* m = AsManager(handle);

        Destroyer first{handle, true}, second{handle, false};
        void* s1 = SessionCreate();
        void* s2 = SessionCreate();
        SessionSetUserData(s1, &first);
        SessionSetUserData(s2, &second);
        SessionSetSendFailHandler(s1, &DestroyOnFail);
        SessionSetSendFailHandler(s2, &DestroyOnFail);
        SessionSetRecvPacketHandler(s1, &DestroyOnPacket);
        SessionSetRecvPacketHandler(s2, &DestroyOnPacket);
        ASSERT_TRUE(SessionManagerInitSession(handle, s1, "s1"));
        ASSERT_TRUE(SessionManagerInitSession(handle, s2, "s2"));

        if (c.kind == Kind::kNotices) {
            Internals::QueueSendFailNotice(*m, "s1", "gone");
            Internals::QueueSendFailNotice(*m, "s2", "gone");
            Internals::QueueSendFailNotice(*m, "s2", "gone");
        } else {
            for (const char* to : {"s1", "s2", "s2"}) {
                tagSharePacketData record{1, name.c_str(), nullptr, to, 1, 0, nullptr};
                ASSERT_TRUE(SessionPostPacket(s1, &record));
            }
        }
        ASSERT_TRUE(PollUntil([&] { return Internals::IncomingCount(*m) == 3; }, kWaitMs))
            << "all three wait for one dispatch";
        ThreadWatch send(Internals::SendThread(*m));
        ThreadWatch recv(Internals::RecvThread(*m));

        ASSERT_TRUE(PumpUntil([&] { return first.calls == 1; }, kWaitMs));
        PumpFor(300);  // wake messages still queued for the gone window
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(second.calls, 0) << "the rest of the batch was handed over after the destroy";
        EXPECT_EQ(FenceAllocations::Freed(), 1) << "the manager itself was freed";
        EXPECT_TRUE(send.EndedNow());
        EXPECT_TRUE(recv.EndedNow());
        EXPECT_FALSE(AsSession(s2)->Registered());
        EXPECT_FALSE(CheckDestActive(name.c_str()));
        SessionManager again;
        EXPECT_TRUE(again.Start(name.c_str())) << "the name is free";
        SessionDestroy(s1);
        SessionDestroy(s2);
    }
}

namespace {

// A send-failure handler that records each notice's gone manager and throws
// for those in throwOn, after destroying its manager with destroyFirst.
struct Throwing {
    SessionManager* manager = nullptr;
    std::set<std::string> throwOn;
    bool destroyFirst = false;
    std::vector<std::string> calls;
};

void SESSIONLINK_CALL ThrowOnFail(void* userData, const char* gone) {
    auto* t = static_cast<Throwing*>(userData);
    t->calls.emplace_back(gone);
    if (t->throwOn.count(gone) == 0) return;
    if (t->destroyFirst) std::exchange(t->manager, nullptr)->Destroy();
    throw std::runtime_error(gone);
}

}  // namespace

// The thread's own message loop runs the handlers (DispatchMessageW, the
// window procedure). A handler's exception must not unwind into the system's
// message dispatch, and the manager goes on as before: the notices after the
// one that threw come at the loop's next turns, in order, so do later ones,
// and a destroy on the owner thread frees the manager and its name at once,
// also when the handler that threw had destroyed it.
TEST(MessageWindow, AHandlerThatThrowsLeavesTheLoopAndTheManagerAsBefore) {
    using Calls = std::vector<std::string>;
    struct Case {
        const char* label;
        bool destroyFirst;
        Calls later;  // the calls once the loop has run after the throws
    };
    const Case cases[] = {
        {"the handler throws", false, Calls({"a", "b", "c", "d"})},
        {"the handler destroys its manager, then throws", true, Calls({"a"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = UniqueName("thrown_in_loop");
        auto* m = new SessionManager;
        ASSERT_TRUE(m->Start(name.c_str()));
        Throwing thrower{m, {"a", "c"}, c.destroyFirst, {}};
        auto* session = new Session;
        session->SetUserData(&thrower);
        session->SetSendFailHandler(&ThrowOnFail);
        ASSERT_TRUE(m->InitSession(session, "s"));
        for (const char* gone : {"a", "b", "c"}) Internals::QueueSendFailNotice(*m, "s", gone);

        const size_t first = c.destroyFirst ? 1 : 3;
        EXPECT_TRUE(PumpUntil([&] { return thrower.calls.size() >= first; }, kWaitMs));
        if (!c.destroyFirst) {
            Internals::QueueSendFailNotice(*m, "s", "d");
            EXPECT_TRUE(PumpUntil([&] { return thrower.calls.size() >= 4; }, kWaitMs));
        }
        PumpFor(100);  // nothing more comes, nothing twice
        EXPECT_EQ(thrower.calls, c.later);
        if (thrower.manager != nullptr) std::exchange(thrower.manager, nullptr)->Destroy();
        EXPECT_FALSE(session->Registered());
        EXPECT_FALSE(CheckDestActive(name.c_str()));
        SessionManager again;
        EXPECT_TRUE(again.Start(name.c_str())) << "the name is free";
        session->Release();
    }
}
