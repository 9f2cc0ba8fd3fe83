// The references a manager and a caller hold on a session, and registration
// racing Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "manager/manager_test_util.h"
#include "support/child_process.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::Session;
using sessionlink::SessionManager;
using sessionlink::testing::DispatchUntil;
using sessionlink::testing::kWaitMs;
using sessionlink::testing::TrackedSession;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitUntil;
namespace platform = sessionlink::platform;

namespace {

void SESSIONLINK_CALL CountNotice(void* userData, const char*) {
    ++*static_cast<int*>(userData);
}

enum class Act {
    kRegister,         // InitSession under "s"
    kRegisterRefused,  // InitSession under another name: refused, nothing changes
    kCallerRelease,    // the caller's release (SessionDestroy)
    kNotice,           // a notice for "s" is dispatched to it
    kStop,
};

struct Step {
    const char* label;
    Act act;
    int refCount;  // expected afterwards; 0: deleted
    bool registered;
};

}  // namespace

// Every state a session passes through, along the two orders in which its two
// references can go. Each step's state is checked right after it.
TEST(SessionReferences, StateTable) {
    const struct {
        const char* label;
        std::vector<Step> steps;
    } paths[] = {
        {"caller releases after Stop",
         {{"registered", Act::kRegister, 2, true},
          {"second registration refused", Act::kRegisterRefused, 2, true},
          {"unregistered by Stop", Act::kStop, 1, false},
          {"deleted by SessionDestroy", Act::kCallerRelease, 0, false}}},
        {"caller releases while registered",
         {{"registered", Act::kRegister, 2, true},
          {"released by its caller", Act::kCallerRelease, 1, true},
          {"still receives", Act::kNotice, 1, true},
          {"deleted by Stop", Act::kStop, 0, false}}},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.label);
        SessionManager m;
        ASSERT_TRUE(m.Start(UniqueName("refs").c_str()));
        bool deleted = false;
        int notices = 0;
        auto* session = new TrackedSession(&deleted);
        session->SetUserData(&notices);
        session->SetSendFailHandler(&CountNotice);
        EXPECT_EQ(session->RefCount(), 1);
        EXPECT_FALSE(session->Registered());
        EXPECT_EQ(session->Manager(), nullptr);

        for (const Step& step : path.steps) {
            SCOPED_TRACE(step.label);
            switch (step.act) {
                case Act::kRegister:
                    EXPECT_TRUE(m.InitSession(session, "s"));
                    break;
                case Act::kRegisterRefused:
                    EXPECT_FALSE(m.InitSession(session, "t"));
                    EXPECT_EQ(m.GetSession("t"), nullptr);
                    break;
                case Act::kCallerRelease:
                    session->Release();
                    break;
                case Act::kNotice:
                    Internals::QueueSendFailNotice(m, "s", "gone");
                    EXPECT_TRUE(DispatchUntil(
                        m, [&] { return notices == 1; }, kWaitMs));
                    break;
                case Act::kStop:
                    EXPECT_TRUE(m.Stop());
                    break;
            }
            if (step.refCount == 0) {
                EXPECT_TRUE(deleted);
                continue;
            }
            ASSERT_FALSE(deleted);
            EXPECT_EQ(session->RefCount(), step.refCount);
            EXPECT_EQ(session->Registered(), step.registered);
            EXPECT_EQ(session->Manager(), step.registered ? &m : nullptr);
            EXPECT_EQ(session->SessionName(), step.registered ? "s" : "");
            EXPECT_EQ(m.GetSession("s"), step.registered ? session : nullptr);
        }
        EXPECT_TRUE(deleted) << "both references are gone";
        m.WaitForEnd();
    }
}

// Many threads register sessions while the main thread stops the manager.
// A registration that passed its first look at `started` before Stop must not
// land in the map after Stop emptied it: every session ends unregistered and
// holding only its caller's reference.
TEST(SessionReferences, RegistrationsOverlappingStopLeaveNoSessionRegistered) {
    constexpr int kRounds = 20;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    int accepted = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        SessionManager m;
        ASSERT_TRUE(m.Start(UniqueName("race").c_str()));
        std::vector<std::unique_ptr<bool>> deleted;
        std::vector<Session*> sessions;
        for (int i = 0; i < kThreads * kPerThread; ++i) {
            deleted.push_back(std::make_unique<bool>(false));
            sessions.push_back(new TrackedSession(deleted.back().get()));
        }
        // Released once per thread: each takes one and goes.
        platform::Semaphore go;
        ASSERT_EQ(platform::Semaphore::Create(nullptr, 0, kThreads, go), platform::Status::kOk);
        std::atomic<int> ok{0}, no{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                if (go.Wait(kWaitMs) != platform::WaitResult::kSignalled) return;
                for (int i = 0; i < kPerThread; ++i) {
                    std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                    if (m.InitSession(sessions[t * kPerThread + i], name.c_str())) {
                        ++ok;
                    } else {
                        ++no;
                    }
                }
            });
        }
        for (int t = 0; t < kThreads; ++t) go.Release();
        WaitUntil([&] { return ok.load() >= kThreads; }, kWaitMs);
        EXPECT_TRUE(m.Stop());
        for (auto& t : threads) t.join();
        accepted += ok;
        refused += no;

        int stillRegistered = 0, wrongCount = 0;
        for (Session* s : sessions) {
            if (s->Registered() || s->Manager() != nullptr) ++stillRegistered;
            if (s->RefCount() != 1) ++wrongCount;
        }
        EXPECT_EQ(stillRegistered, 0);
        EXPECT_EQ(wrongCount, 0);
        EXPECT_EQ(m.GetSession("t0_0"), nullptr);
        m.WaitForEnd();
        for (Session* s : sessions) s->Release();
        int notDeleted = 0;
        for (const auto& d : deleted) notDeleted += *d ? 0 : 1;
        EXPECT_EQ(notDeleted, 0) << "the caller's release was the last reference";
    }
    // Registrations landed on both sides of Stop, so the overlap was real.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}
