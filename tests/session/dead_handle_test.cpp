// Handles that are not live, through the library: a handle used after its
// destroy call (with a new object of its family made since), a pointer to
// something else, a small number. Every exported function must give its
// failure default without reading what the handle points to (the sanitizers
// see any such read). And a manager destroyed on another thread while its
// owner dispatches, or while calls on other threads use it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/clock.h"

using sessionlink::testing::SleepMs;
using sessionlink::testing::SteadyMs;
using sessionlink::testing::UniqueName;

namespace {

constexpr uint32_t kWaitMs = 10000;

// ShareMemoryGetHandle's failure default: all bits set.
void* const kInvalidHandle = reinterpret_cast<void*>(~uintptr_t{0});

// Every exported function with `dead` where a handle goes, each checked for
// its failure default; `live` is a started manager, `liveSession` a session
// registered in it, for the calls that take two handles.
void ExpectEveryFunctionRefuses(void* dead, void* live, void* liveSession) {
    const std::string name = UniqueName("dead");
    tagSharePacketData record{1, name.c_str(), nullptr, "s", 0, 0, nullptr};
    unsigned char byte = 7;
    EXPECT_FALSE(ShareMemoryInit(dead, name.c_str(), 16));
    EXPECT_FALSE(ShareMemoryConnect(dead, name.c_str()));
    EXPECT_FALSE(ShareMemoryDisconnect(dead));
    EXPECT_EQ(ShareMemoryGetName(dead), nullptr);
    EXPECT_FALSE(ShareMemoryCheckInit(dead));
    EXPECT_EQ(ShareMemoryGetLength(dead), 0u);
    EXPECT_EQ(ShareMemoryGetBuffer(dead), nullptr);
    EXPECT_EQ(ShareMemoryGetUseLength(dead), 0u);
    EXPECT_FALSE(ShareMemoryAppendData(dead, &byte, 1));
    EXPECT_EQ(ShareMemoryGetHandle(dead), kInvalidHandle);
    EXPECT_FALSE(SessionManagerStart(dead, name.c_str()));
    EXPECT_FALSE(SessionManagerStop(dead));
    EXPECT_EQ(SessionManagerWaitForEnd(dead), 0);
    EXPECT_FALSE(SessionManagerInitSession(dead, liveSession, "t"));
    EXPECT_FALSE(SessionManagerInitSession(live, dead, "t")) << "as the session argument";
    EXPECT_EQ(SessionManagerGetSession(dead, "s"), nullptr);
    EXPECT_FALSE(SessionManagerCheckDestActive(dead, name.c_str()));
    EXPECT_EQ(SessionManagerDispatch(dead, 0), -1);
    EXPECT_EQ(SessionManagerGetDispatchFd(dead), -1);
    EXPECT_FALSE(SessionPostPacket(dead, &record));
    SessionSetUserData(dead, &byte);
    SessionSetRecvPacketHandler(dead, nullptr);
    SessionSetSendFailHandler(dead, nullptr);
    SessionDestroy(dead);
    SessionManagerDestroy(dead);
    ShareMemoryDestroy(dead);
}

struct Dead {
    const char* label;
    void* (*make)();  // the handle, made dead
};

// Objects made after a destroy, so that the dead handle's memory (or slot)
// may have been given to them; destroyed at the end of the test.
std::vector<void*> gManagers, gRegions, gSessions;

// Destroyed, then a new object of the family made (it may well get the same
// memory): the old handle must not reach the new object.
void* DestroyedManager() {
    void* m = SessionManagerCreate();
    SessionManagerDestroy(m);
    gManagers.push_back(SessionManagerCreate());
    return m;
}
void* DestroyedStartedManager() {
    void* m = SessionManagerCreate();
    SessionManagerStart(m, UniqueName("dead_started").c_str());
    SessionManagerDestroy(m);
    return m;
}
void* DestroyedRegion() {
    void* r = ShareMemoryCreate();
    ShareMemoryInit(r, UniqueName("dead_region").c_str(), 64);
    ShareMemoryDestroy(r);
    gRegions.push_back(ShareMemoryCreate());
    return r;
}
void* ReleasedSession() {
    void* s = SessionCreate();
    SessionDestroy(s);
    gSessions.push_back(SessionCreate());
    return s;
}
// A session its caller released and whose manager then stopped: the last
// reference went inside the library.
void* SessionReleasedByItsManager() {
    void* m = SessionManagerCreate();
    void* s = SessionCreate();
    SessionManagerStart(m, UniqueName("dead_owner").c_str());
    SessionManagerInitSession(m, s, "s");
    SessionDestroy(s);
    SessionManagerDestroy(m);
    return s;
}
void* SmallNumber() {
    return reinterpret_cast<void*>(uintptr_t{0x1234});
}
void* PointerToALocalStatic() {
    static uint64_t something[8] = {0x52474D53u, 0x4D454D53u, 0x53534553u};
    return something;
}
// A heap block laid out like an object of each family (a vtable-sized word,
// then the family tag): a check that reads through the handle would take it.
void* PointerToAHeapBlock() {
    static const std::unique_ptr<uint64_t[]> block(
        new uint64_t[8]{0, 0x52474D53u, 0, 0x4D454D53u, 0, 0x53534553u, 0, 0});
    return block.get();
}
void* AllBitsSet() {
    return kInvalidHandle;
}

class DeadHandles : public ::testing::TestWithParam<Dead> {};

}  // namespace

TEST_P(DeadHandles, EveryFunctionGivesItsFailureDefault) {
    void* live = SessionManagerCreate();
    void* liveSession = SessionCreate();
    ASSERT_TRUE(SessionManagerStart(live, UniqueName("dead_live").c_str()));
    ASSERT_TRUE(SessionManagerInitSession(live, liveSession, "s"));
    void* dead = GetParam().make();
    ExpectEveryFunctionRefuses(dead, live, liveSession);
    // The live objects are untouched.
    EXPECT_EQ(SessionManagerGetSession(live, "s"), liveSession);
    for (void* h : gManagers) {
        EXPECT_NE(h, dead);
        SessionManagerDestroy(h);
    }
    for (void* h : gRegions) {
        EXPECT_NE(h, dead);
        ShareMemoryDestroy(h);
    }
    for (void* h : gSessions) {
        EXPECT_NE(h, dead);
        SessionDestroy(h);
    }
    gManagers.clear();
    gRegions.clear();
    gSessions.clear();
    SessionManagerDestroy(live);
    SessionDestroy(liveSession);
}

INSTANTIATE_TEST_SUITE_P(
    HandleChecks, DeadHandles,
    ::testing::Values(
        Dead{"DestroyedManager", &DestroyedManager},
        Dead{"DestroyedStartedManager", &DestroyedStartedManager},
        Dead{"DestroyedRegion", &DestroyedRegion}, Dead{"ReleasedSession", &ReleasedSession},
        Dead{"SessionReleasedByItsManager", &SessionReleasedByItsManager},
        Dead{"SmallNumber", &SmallNumber}, Dead{"PointerToALocalStatic", &PointerToALocalStatic},
        Dead{"PointerToAHeapBlock", &PointerToAHeapBlock}, Dead{"AllBitsSet", &AllBitsSet}),
    [](const ::testing::TestParamInfo<Dead>& info) { return std::string(info.param.label); });

// A session its caller released lives on while registered: its handle stays
// live (the manager hands it out) until the manager lets go of it, and a
// second SessionDestroy does not take the manager's reference.
TEST(HandleChecks, ASessionLivesAsLongAsItsReferences) {
    void* m = SessionManagerCreate();
    void* s = SessionCreate();
    const std::string name = UniqueName("refs");
    ASSERT_TRUE(SessionManagerStart(m, name.c_str()));
    ASSERT_TRUE(SessionManagerInitSession(m, s, "s"));
    SessionDestroy(s);
    SessionDestroy(s);
    EXPECT_EQ(SessionManagerGetSession(m, "s"), s);
    tagSharePacketData record{1, name.c_str(), nullptr, "s", 0, 0, nullptr};
    EXPECT_TRUE(SessionPostPacket(s, &record)) << "still registered";
    ASSERT_TRUE(SessionManagerStop(m));
    EXPECT_FALSE(SessionPostPacket(s, &record)) << "gone with the manager's reference";
    SessionManagerWaitForEnd(m);
    SessionManagerDestroy(m);
}

namespace {

struct OwnerSide {
    std::atomic<int> handled{0};
    std::atomic<bool> destroying{false};
    bool holdInHandler = false;
};

void SESSIONLINK_CALL Hold(void* userData, const tagSharePacketData*) {
    auto* side = static_cast<OwnerSide*>(userData);
    ++side->handled;
    if (!side->holdInHandler) return;
    // Still inside the handler when the other thread's destroy begins.
    const uint64_t deadline = SteadyMs() + kWaitMs;
    while (!side->destroying.load() && SteadyMs() < deadline) std::this_thread::yield();
    SleepMs(20);
}

}  // namespace

// SessionManagerDestroy on another thread while the owner dispatches, waiting
// (Dispatch with no time limit) or inside a handler: the manager stops at
// once, the owner's Dispatch returns, nothing more is handed over, and the
// memory goes only once the owner's call has ended; the name is free after.
TEST(HandleChecks, ADestroyOnAnotherThreadWhileTheOwnerDispatches) {
    for (bool inHandler : {false, true}) {
        SCOPED_TRACE(inHandler ? "inside a handler" : "waiting");
        for (int round = 0; round < 20; ++round) {
            OwnerSide side;
            side.holdInHandler = inHandler;
            void* m = SessionManagerCreate();
            void* s = SessionCreate();
            const std::string name = UniqueName("cross_destroy");
            ASSERT_TRUE(SessionManagerStart(m, name.c_str()));
            SessionSetUserData(s, &side);
            SessionSetRecvPacketHandler(s, &Hold);
            ASSERT_TRUE(SessionManagerInitSession(m, s, "s"));
            tagSharePacketData record{1, name.c_str(), nullptr, "s", 0, 0, nullptr};
            if (inHandler) {
                for (int i = 0; i < 3; ++i) ASSERT_TRUE(SessionPostPacket(s, &record));
            }
            std::thread other([&] {
                if (inHandler) {
                    const uint64_t deadline = SteadyMs() + kWaitMs;
                    while (side.handled.load() == 0 && SteadyMs() < deadline)
                        std::this_thread::yield();
                } else {
                    SleepMs(static_cast<uint32_t>(round % 5));
                }
                side.destroying = true;
                SessionManagerDestroy(m);
            });
            const uint64_t start = SteadyMs();
            int handed = 0;
            for (int calls = 0; calls < 1000 && handed >= 0 && SteadyMs() - start < kWaitMs;
                 ++calls) {
                handed = SessionManagerDispatch(m, -1);
            }
            other.join();
            EXPECT_EQ(handed, -1) << "the handle died with the destroy";
            EXPECT_LE(side.handled.load(), 1) << "nothing handed over after the destroy began";
            EXPECT_FALSE(SessionManagerStop(m));
            void* next = SessionManagerCreate();
            EXPECT_TRUE(SessionManagerStart(next, name.c_str())) << "the name is free again";
            SessionManagerDestroy(next);
            SessionDestroy(s);
        }
    }
}

// Calls on other threads across a destroy by the owner: each call either
// runs on the live object or gives its failure default; none reads freed
// memory.
TEST(HandleChecks, CallsOnOtherThreadsAcrossTheOwnersDestroy) {
    constexpr int kRounds = 100;
    constexpr int kCallers = 4;
    for (int round = 0; round < kRounds; ++round) {
        void* m = SessionManagerCreate();
        void* s = SessionCreate();
        void* r = ShareMemoryCreate();
        const std::string name = UniqueName("across");
        ASSERT_TRUE(SessionManagerStart(m, name.c_str()));
        ASSERT_TRUE(SessionManagerInitSession(m, s, "s"));
        ASSERT_TRUE(ShareMemoryInit(r, UniqueName("across_region").c_str(), 64));
        std::atomic<bool> over{false};
        std::atomic<int> running{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&, c] {
                ++running;
                while (!over.load()) {
                    switch (c) {
                        case 0:
                            SessionManagerGetSession(m, "s");
                            break;
                        case 1:
                            // No kernel call: under Wine a loop of probes
                            // would hold up the shared wineserver.
                            SessionManagerGetDispatchFd(m);
                            break;
                        case 2:
                            ShareMemoryGetUseLength(r);
                            ShareMemoryGetName(r);
                            break;
                        default:
                            SessionManagerStop(m);
                            break;
                    }
                }
            });
        }
        const uint64_t deadline = SteadyMs() + kWaitMs;
        while (running.load() < kCallers && SteadyMs() < deadline) std::this_thread::yield();
        SessionManagerDestroy(m);
        ShareMemoryDestroy(r);
        SleepMs(1);
        over = true;
        for (auto& t : callers) t.join();
        EXPECT_EQ(SessionManagerGetSession(m, "s"), nullptr);
        EXPECT_EQ(ShareMemoryGetUseLength(r), 0u);
        SessionDestroy(s);
        if (HasFailure()) break;
    }
}
