// The SessionManager and Session families through the library's exported
// functions: registration and look-up, and what other processes see of a
// manager's name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/clock.h"
#include "support/event.h"
#include "support/message_pump.h"
#include "support/roles.h"

using sessionlink::testing::ChildProcess;
using sessionlink::testing::Event;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleSetUpFailed;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::kRoleTimedOut;
using sessionlink::testing::kRoleUnexpected;
using sessionlink::testing::PollUntil;
using sessionlink::testing::PumpFor;
using sessionlink::testing::PumpManager;
using sessionlink::testing::PumpUntil;
using sessionlink::testing::UnpumpManager;
using sessionlink::testing::SleepMs;
using sessionlink::testing::UniqueName;

namespace {

constexpr uint32_t kChildTimeoutMs = 20000;

// ShareMemoryGetHandle's failure default on every platform: Windows'
// INVALID_HANDLE_VALUE, all bits set.
void* const kInvalidHandle = reinterpret_cast<void*>(~uintptr_t{0});

// One manager handle for the length of a test, destroyed on this thread.
struct Manager {
    void* h = SessionManagerCreate();
    ~Manager() { SessionManagerDestroy(h); }
};

struct SessionHandle {
    void* h = SessionCreate();
    ~SessionHandle() { SessionDestroy(h); }
};

// Polls the liveness probe until it answers `alive` or the time-out passes.
bool ProbeBecomes(void* manager, const std::string& name, bool alive, uint32_t timeoutMs) {
    return PollUntil([&] { return SessionManagerCheckDestActive(manager, name.c_str()) == alive; },
                     timeoutMs, 10);
}

}  // namespace

TEST(SessionApi, NullHandlesGiveTheFailureDefaults) {
    Manager m;
    SessionHandle s;
    ASSERT_NE(m.h, nullptr);
    ASSERT_NE(s.h, nullptr);
    const std::string name = UniqueName("nulls");
    EXPECT_FALSE(SessionManagerStart(nullptr, name.c_str()));
    EXPECT_FALSE(SessionManagerStop(nullptr));
    EXPECT_EQ(SessionManagerWaitForEnd(nullptr), 0);
    EXPECT_FALSE(SessionManagerInitSession(nullptr, s.h, "s"));
    EXPECT_EQ(SessionManagerGetSession(nullptr, "s"), nullptr);
    EXPECT_FALSE(SessionManagerCheckDestActive(nullptr, name.c_str()));
    EXPECT_FALSE(SessionManagerCheckDestActive(m.h, nullptr));
    SessionManagerDestroy(nullptr);
    SessionDestroy(nullptr);
    SessionSetUserData(nullptr, &m);
    SessionSetRecvPacketHandler(nullptr, nullptr);
    SessionSetSendFailHandler(nullptr, nullptr);
    tagSharePacketData record{1, name.c_str(), nullptr, "s", 0, 0, nullptr};
    EXPECT_FALSE(SessionPostPacket(nullptr, &record));
    EXPECT_FALSE(SessionPostPacket(s.h, nullptr));
}

// A handle of one family given to another family's functions gets the failure
// default and leaves the object it names untouched: every family's handle is
// tried against every function of the other families.
TEST(SessionApi, HandlesOfAnotherFamilyGiveTheFailureDefaults) {
    Manager m;
    SessionHandle s;
    void* region = ShareMemoryCreate();
    ASSERT_NE(region, nullptr);
    const std::string managerName = UniqueName("family");
    const std::string regionName = UniqueName("family_region");
    ASSERT_TRUE(SessionManagerStart(m.h, managerName.c_str()));
    ASSERT_TRUE(ShareMemoryInit(region, regionName.c_str(), 64));
    ASSERT_TRUE(SessionManagerInitSession(m.h, s.h, "s"));

    const struct {
        const char* label;
        void* handle;
        bool isSession, isManager, isRegion;
    } handles[] = {
        {"session", s.h, true, false, false},
        {"manager", m.h, false, true, false},
        {"region", region, false, false, true},
    };
    int dummy = 0;
    tagSharePacketData record{1, managerName.c_str(), nullptr, "s", 0, 0, nullptr};
    unsigned char byte = 7;
    for (const auto& h : handles) {
        SCOPED_TRACE(h.label);
        if (!h.isManager) {
            EXPECT_FALSE(SessionManagerStart(h.handle, UniqueName("f").c_str()));
            EXPECT_FALSE(SessionManagerStop(h.handle));
            EXPECT_EQ(SessionManagerWaitForEnd(h.handle), 0);
            EXPECT_FALSE(SessionManagerInitSession(h.handle, s.h, "t"));
            EXPECT_EQ(SessionManagerGetSession(h.handle, "s"), nullptr);
            EXPECT_FALSE(SessionManagerCheckDestActive(h.handle, managerName.c_str()));
            // The manager is the session argument here.
            EXPECT_FALSE(SessionManagerInitSession(m.h, h.handle, "u"));
        }
        if (!h.isSession) {
            SessionSetUserData(h.handle, &dummy);
            SessionSetRecvPacketHandler(h.handle, nullptr);
            SessionSetSendFailHandler(h.handle, nullptr);
            EXPECT_FALSE(SessionPostPacket(h.handle, &record));
            SessionDestroy(h.handle);
        }
        if (!h.isRegion) {
            EXPECT_FALSE(ShareMemoryInit(h.handle, UniqueName("f").c_str(), 16));
            EXPECT_FALSE(ShareMemoryConnect(h.handle, regionName.c_str()));
            EXPECT_FALSE(ShareMemoryCheckInit(h.handle));
            EXPECT_EQ(ShareMemoryGetName(h.handle), nullptr);
            EXPECT_EQ(ShareMemoryGetLength(h.handle), 0u);
            EXPECT_EQ(ShareMemoryGetBuffer(h.handle), nullptr);
            EXPECT_EQ(ShareMemoryGetUseLength(h.handle), 0u);
            EXPECT_FALSE(ShareMemoryAppendData(h.handle, &byte, 1));
            EXPECT_EQ(ShareMemoryGetHandle(h.handle), kInvalidHandle);
            EXPECT_FALSE(ShareMemoryDisconnect(h.handle));
        }
        if (h.isSession) ShareMemoryDestroy(h.handle);  // sessions are not destroyed here
    }
    // Everything still works as it did.
    EXPECT_EQ(SessionManagerGetSession(m.h, "s"), s.h);
    EXPECT_EQ(SessionManagerGetSession(m.h, "u"), nullptr);
    EXPECT_TRUE(SessionManagerCheckDestActive(m.h, managerName.c_str()));
    EXPECT_TRUE(SessionPostPacket(s.h, &record));
    EXPECT_TRUE(ShareMemoryCheckInit(region));
    EXPECT_TRUE(ShareMemoryAppendData(region, &byte, 1));
    EXPECT_EQ(ShareMemoryGetUseLength(region), 1u);
    ShareMemoryDestroy(region);
}

// Records that can never be delivered are refused at the post and queue
// nothing: the valid packet posted after them is the only one that arrives,
// and no send-failure notice is raised for them. (A destination that does
// not exist is a valid post: it ends in a notice.)
TEST(SessionApi, UndeliverablePostsAreRefusedAndQueueNothing) {
    Manager m;
    SessionHandle s;
    const std::string name = UniqueName("invalid_posts");
    ASSERT_TRUE(SessionManagerStart(m.h, name.c_str()));
    ASSERT_TRUE(SessionManagerInitSession(m.h, s.h, "s"));
    struct Seen {
        int packets = 0;
        int notices = 0;
    } seen;
    SessionSetUserData(s.h, &seen);
    SessionSetRecvPacketHandler(
        s.h, [](void* user, const tagSharePacketData*) { static_cast<Seen*>(user)->packets++; });
    SessionSetSendFailHandler(s.h,
                              [](void* user, const char*) { static_cast<Seen*>(user)->notices++; });
    PumpManager(m.h);

    unsigned char body[4] = {1, 2, 3, 4};
    const struct {
        const char* label;
        tagSharePacketData record;
    } cases[] = {
        {"null destination", {1, nullptr, nullptr, "s", 0, 4, body}},
        {"null session name", {1, name.c_str(), nullptr, nullptr, 0, 4, body}},
        {"length without data", {1, name.c_str(), nullptr, "s", 0, 4, nullptr}},
        {"negative length", {1, name.c_str(), nullptr, "s", 0, -1, body}},
        {"negative length, no data", {1, name.c_str(), nullptr, "s", 0, -4, nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(SessionPostPacket(s.h, &c.record));
    }
    const tagSharePacketData valid{1, name.c_str(), nullptr, "s", 0, 4, body};
    ASSERT_TRUE(SessionPostPacket(s.h, &valid));
    EXPECT_TRUE(PumpUntil([&] { return seen.packets > 0; }, 10000));
    PumpFor(200);
    EXPECT_EQ(seen.packets, 1);
    EXPECT_EQ(seen.notices, 0);
    UnpumpManager(m.h);
}

// Registrations in order, each with the result it must have. Refusals change
// nothing: the name keeps its first session and the session stays where it was.
TEST(SessionApi, RegistrationAcceptsAndRefuses) {
    Manager unstarted, first, second;
    ASSERT_TRUE(SessionManagerStart(first.h, UniqueName("reg_first").c_str()));
    ASSERT_TRUE(SessionManagerStart(second.h, UniqueName("reg_second").c_str()));
    SessionHandle a, b, c, d, e;

    const struct {
        const char* label;
        void* manager;
        void* session;
        const char* name;
        bool result;
    } rows[] = {
        {"before Start", unstarted.h, a.h, "alpha", false},
        {"first registration", first.h, a.h, "alpha", true},
        {"name already in use", first.h, b.h, "alpha", false},
        {"same session, same name", first.h, a.h, "alpha", false},
        {"same session, another name", first.h, a.h, "beta", false},
        {"same session, another manager", second.h, a.h, "alpha", false},
        {"null session", first.h, nullptr, "gamma", false},
        {"null name", first.h, b.h, nullptr, false},
        {"null manager", nullptr, b.h, "gamma", false},
        {"differs only in case", first.h, b.h, "ALPHA", true},
        {"empty name", first.h, c.h, "", true},
        {"same name in another manager", second.h, d.h, "alpha", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(SessionManagerInitSession(row.manager, row.session, row.name), row.result);
    }

    const struct {
        void* manager;
        const char* name;
        void* session;
    } lookups[] = {
        {first.h, "alpha", a.h},     {first.h, "ALPHA", b.h},         {first.h, "", c.h},
        {second.h, "alpha", d.h},    {first.h, "beta", nullptr},      {first.h, "gamma", nullptr},
        {first.h, nullptr, nullptr}, {unstarted.h, "alpha", nullptr},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.name == nullptr ? "(null)" : l.name);
        EXPECT_EQ(SessionManagerGetSession(l.manager, l.name), l.session);
    }
    EXPECT_TRUE(SessionManagerInitSession(second.h, e.h, "beta"))
        << "the refused names were not taken";
}

// Stop unregisters every session; one its caller still holds can post no
// more, and can be registered anew in another manager.
TEST(SessionApi, StopUnregistersEverySession) {
    Manager stopping, other;
    const std::string otherName = UniqueName("after_stop_other");
    ASSERT_TRUE(SessionManagerStart(stopping.h, UniqueName("after_stop").c_str()));
    ASSERT_TRUE(SessionManagerStart(other.h, otherName.c_str()));
    SessionHandle held, kept;
    ASSERT_TRUE(SessionManagerInitSession(stopping.h, held.h, "held"));
    ASSERT_TRUE(SessionManagerInitSession(stopping.h, kept.h, ""));
    tagSharePacketData record{1, otherName.c_str(), nullptr, "held", 0, 0, nullptr};
    ASSERT_TRUE(SessionPostPacket(held.h, &record));

    ASSERT_TRUE(SessionManagerStop(stopping.h));
    for (const char* name : {"held", "", "never"}) {
        EXPECT_EQ(SessionManagerGetSession(stopping.h, name), nullptr) << name;
    }
    EXPECT_FALSE(SessionPostPacket(held.h, &record));
    EXPECT_FALSE(SessionManagerInitSession(stopping.h, held.h, "held")) << "stopped";
    EXPECT_TRUE(SessionManagerInitSession(other.h, held.h, "held"));
    EXPECT_EQ(SessionManagerGetSession(other.h, "held"), held.h);
    EXPECT_TRUE(SessionPostPacket(held.h, &record));
    SessionManagerWaitForEnd(stopping.h);
}

TEST_ROLE(run_manager) {
    // args: manager name, ready event. Runs the manager until it is killed.
    void* m = SessionManagerCreate();
    Event ready = Event::Open(args[1]);
    if (m == nullptr || !ready.Valid()) return kRoleSetUpFailed;
    if (!SessionManagerStart(m, args[0].c_str())) return kRoleStepFailed;
    ready.Set();
    SleepMs(kChildTimeoutMs);
    return kRoleTimedOut;  // never killed
}

TEST_ROLE(probe_manager) {
    // args: manager name, "1" when it must be alive, "0" when gone. Probes
    // through a manager that is never started.
    void* m = SessionManagerCreate();
    bool alive = SessionManagerCheckDestActive(m, args[0].c_str());
    SessionManagerDestroy(m);
    return alive == (args[1] == "1") ? kRoleOk : kRoleUnexpected;
}

// Another process runs a manager under the name: this process sees it alive
// (through a handle that was never started), cannot start one under the same
// name, and sees it gone, and the name free, once that process is killed.
TEST(SessionApi, ANameAnotherProcessRunsIsAliveAndTakenUntilThatProcessEnds) {
    const std::string name = UniqueName("remote");
    Event ready(UniqueName("ready"));
    ChildProcess child("run_manager", {name, ready.name});
    ASSERT_TRUE(child.Started()) << child.Output();
    ASSERT_TRUE(child.WaitForSignalOrExit(ready, kChildTimeoutMs))
        << "exit code " << child.Wait(0) << "\n"
        << child.Output();

    Manager probe, local;
    EXPECT_TRUE(SessionManagerCheckDestActive(probe.h, name.c_str()));
    EXPECT_FALSE(SessionManagerStart(local.h, name.c_str()));
    EXPECT_TRUE(SessionManagerCheckDestActive(probe.h, name.c_str()))
        << "a refused Start leaves the other manager alone";

    child.Kill();
    EXPECT_TRUE(ProbeBecomes(probe.h, name, false, kChildTimeoutMs));
    Manager successor;
    EXPECT_TRUE(SessionManagerStart(successor.h, name.c_str())) << "the name is free again";
}

// Probed from another process: alive while started, gone as soon as Stop has
// returned (before WaitForEnd).
TEST(SessionApi, AnotherProcessSeesTheManagerGoneRightAfterStop) {
    const std::string name = UniqueName("stopping");
    Manager m;
    ASSERT_TRUE(SessionManagerStart(m.h, name.c_str()));
    {
        ChildProcess alive("probe_manager", {name, "1"});
        EXPECT_EQ(alive.Wait(kChildTimeoutMs), 0u) << alive.Output();
    }
    ASSERT_TRUE(SessionManagerStop(m.h));
    {
        ChildProcess gone("probe_manager", {name, "0"});
        EXPECT_EQ(gone.Wait(kChildTimeoutMs), 0u) << gone.Output();
    }
    SessionManagerWaitForEnd(m.h);
}
