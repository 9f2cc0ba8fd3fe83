// The ShareMemory family through the library's exported functions (the DLL,
// or libsessionlink.so), within one process and across two. Nothing but the
// API is used: the two processes signal each other through a region too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/roles.h"

using sessionlink::testing::ChildProcess;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleSetUpFailed;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::kRoleTimedOut;
using sessionlink::testing::kRoleUnexpected;
using sessionlink::testing::UniqueName;

namespace {

constexpr uint32_t kChildTimeoutMs = 20000;

// What ShareMemoryGetHandle returns for a null handle: all bits set (Windows'
// INVALID_HANDLE_VALUE), on every platform.
void* const kNoRegionHandle = reinterpret_cast<void*>(~uintptr_t{0});

// Waits up to timeoutMs until the region's used length reaches `used`.
bool WaitUsed(void* region, unsigned long used, uint32_t timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ShareMemoryGetUseLength(region) < used) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool Mark(void* region) {
    unsigned char mark = '!';
    return ShareMemoryAppendData(region, &mark, 1);
}

// Owns one region handle for the length of a test.
struct Region {
    void* h = ShareMemoryCreate();
    ~Region() { ShareMemoryDestroy(h); }
};

bool Append(void* h, const std::string& s) {
    return ShareMemoryAppendData(h, reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                                 static_cast<unsigned long>(s.size()));
}

std::string Contents(void* h) {
    return std::string(reinterpret_cast<const char*>(ShareMemoryGetBuffer(h)),
                       ShareMemoryGetUseLength(h));
}

}  // namespace

// The defaults every function gives for a null handle, and for a live handle
// that holds no section (new, or after Disconnect).
TEST(ShareMemoryApi, DefaultsForNullAndUninitialisedHandles) {
    Region fresh;
    Region disconnected;
    std::string name = UniqueName("defaults");
    ASSERT_TRUE(ShareMemoryInit(disconnected.h, name.c_str(), 16));
    ASSERT_TRUE(ShareMemoryDisconnect(disconnected.h));

    struct Case {
        const char* label;
        void* h;
        bool nullHandle;
        const char* expectedName;
    };
    const Case cases[] = {
        {"null handle", nullptr, true, nullptr},
        {"never initialised", fresh.h, false, ""},
        {"after disconnect", disconnected.h, false, name.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(ShareMemoryCheckInit(c.h));
        EXPECT_EQ(ShareMemoryGetLength(c.h), 0u);
        EXPECT_EQ(ShareMemoryGetUseLength(c.h), c.nullHandle ? 0u : 0xFFFFFFFFu);
        EXPECT_EQ(ShareMemoryGetBuffer(c.h), nullptr);
        EXPECT_EQ(ShareMemoryGetHandle(c.h), c.nullHandle ? kNoRegionHandle : nullptr);
        if (c.expectedName == nullptr) {
            EXPECT_EQ(ShareMemoryGetName(c.h), nullptr);
        } else {
            EXPECT_STREQ(ShareMemoryGetName(c.h), c.expectedName);
        }
        unsigned char byte = 1;
        EXPECT_FALSE(ShareMemoryAppendData(c.h, &byte, 1));
        EXPECT_FALSE(ShareMemoryAppendData(c.h, &byte, 0));
        EXPECT_FALSE(ShareMemoryDisconnect(c.h));
    }
    EXPECT_FALSE(ShareMemoryInit(nullptr, name.c_str(), 16));
    EXPECT_FALSE(ShareMemoryConnect(nullptr, name.c_str()));
    ShareMemoryDestroy(nullptr);  // must not fault
}

TEST(ShareMemoryApi, CapacityLimitsAndAppendBoundaries) {
    Region r;
    EXPECT_FALSE(ShareMemoryInit(r.h, UniqueName("huge").c_str(), 0x7FFFFFF9ul));
    EXPECT_FALSE(ShareMemoryCheckInit(r.h));
    EXPECT_FALSE(ShareMemoryInit(r.h, nullptr, 16)) << "a null name is refused";

    ASSERT_TRUE(ShareMemoryInit(r.h, UniqueName("empty").c_str(), 0));
    EXPECT_EQ(ShareMemoryGetLength(r.h), 0u);
    EXPECT_TRUE(Append(r.h, ""));
    EXPECT_FALSE(Append(r.h, "x"));
    ASSERT_TRUE(ShareMemoryDisconnect(r.h));

    ASSERT_TRUE(ShareMemoryInit(r.h, UniqueName("exact").c_str(), 8));
    EXPECT_FALSE(ShareMemoryInit(r.h, UniqueName("again").c_str(), 8)) << "already initialised";
    EXPECT_TRUE(Append(r.h, "abc"));
    EXPECT_FALSE(Append(r.h, "123456")) << "one byte more than the free room";
    EXPECT_EQ(ShareMemoryGetUseLength(r.h), 3u);
    EXPECT_TRUE(Append(r.h, "12345"));
    EXPECT_EQ(ShareMemoryGetUseLength(r.h), 8u);
    EXPECT_FALSE(Append(r.h, "x"));
    EXPECT_TRUE(Append(r.h, ""));
    EXPECT_EQ(Contents(r.h), "abc12345");
}

// A null source with bytes to copy is refused before anything is read or
// written; with nothing to copy it stays a successful empty append.
TEST(ShareMemoryApi, AnAppendFromANullSourceIsRefusedAndLeavesTheRegionAlone) {
    Region r;
    ASSERT_TRUE(ShareMemoryInit(r.h, UniqueName("null_source").c_str(), 16));
    ASSERT_TRUE(Append(r.h, "ab"));
    EXPECT_FALSE(ShareMemoryAppendData(r.h, nullptr, 4));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_INVALID_ARGUMENT);
    EXPECT_FALSE(ShareMemoryAppendData(r.h, nullptr, 15)) << "more than the free room";
    EXPECT_EQ(ShareMemoryGetUseLength(r.h), 2u);
    EXPECT_TRUE(ShareMemoryAppendData(r.h, nullptr, 0));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_OK);
    EXPECT_EQ(Contents(r.h), "ab");
}

// Where unsigned long is 64 bits wide, a size above what a region takes is
// refused as it is, never cut to its low 32 bits first (0x100000010 would
// become a 16-byte region, 0x100000001 a 1-byte append).
TEST(ShareMemoryApi, SizesAboveThirtyTwoBitsAreRefusedNotCut) {
    if (sizeof(unsigned long) < 8) GTEST_SKIP() << "unsigned long is 32 bits wide here";
    const auto wide = [](uint64_t v) { return static_cast<unsigned long>(v); };
    Region r;
    EXPECT_FALSE(ShareMemoryInit(r.h, UniqueName("wide").c_str(), wide(0x100000010ull)));
    EXPECT_FALSE(ShareMemoryCheckInit(r.h));
    EXPECT_EQ(ShareMemoryGetLength(r.h), 0u);

    ASSERT_TRUE(ShareMemoryInit(r.h, UniqueName("room").c_str(), 100));
    unsigned char bytes[100] = {1};
    EXPECT_FALSE(ShareMemoryAppendData(r.h, bytes, wide(0x100000001ull)));
    EXPECT_FALSE(ShareMemoryAppendData(r.h, bytes, wide(0x100000000ull)));
    EXPECT_EQ(ShareMemoryGetUseLength(r.h), 0u) << "nothing was copied";
    EXPECT_TRUE(ShareMemoryAppendData(r.h, bytes, 100));
    EXPECT_EQ(ShareMemoryGetUseLength(r.h), 100u);
}

TEST(ShareMemoryApi, NameHasOneCreatorUntilEveryHolderLetsGo) {
    std::string name = UniqueName("held");
    Region creator, second, connector;
    ASSERT_TRUE(ShareMemoryInit(creator.h, name.c_str(), 32));
    EXPECT_FALSE(ShareMemoryInit(second.h, name.c_str(), 32));
    EXPECT_FALSE(ShareMemoryCheckInit(second.h));
    ASSERT_TRUE(ShareMemoryConnect(connector.h, name.c_str()));
    EXPECT_EQ(ShareMemoryGetLength(connector.h), 32u);

    ASSERT_TRUE(ShareMemoryDisconnect(creator.h));
    EXPECT_FALSE(ShareMemoryInit(second.h, name.c_str(), 32)) << "the connector still holds it";
    ASSERT_TRUE(ShareMemoryDisconnect(connector.h));
    EXPECT_TRUE(ShareMemoryInit(second.h, name.c_str(), 16)) << "free once every holder let go";
    EXPECT_EQ(ShareMemoryGetUseLength(second.h), 0u);
    EXPECT_FALSE(ShareMemoryConnect(creator.h, UniqueName("nobody").c_str()));
}

// A connector must never let a header written by someone else steer a write
// outside the mapping.
TEST(ShareMemoryApi, DamagedHeaderNeverWritesOutsideTheMapping) {
    std::string name = UniqueName("damaged");
    Region creator, connector;
    ASSERT_TRUE(ShareMemoryInit(creator.h, name.c_str(), 64));
    ASSERT_TRUE(ShareMemoryConnect(connector.h, name.c_str()));
    auto* header = reinterpret_cast<uint32_t*>(ShareMemoryGetBuffer(creator.h) - 8);

    header[1] = 100;  // used above capacity
    EXPECT_FALSE(Append(connector.h, "x"));
    EXPECT_LE(ShareMemoryGetUseLength(connector.h), ShareMemoryGetLength(connector.h));

    header[0] = 0x7FFFFFF0;  // capacity far beyond the section
    header[1] = 0;
    EXPECT_FALSE(Append(connector.h, std::string(8192, 'z')));
    EXPECT_LT(ShareMemoryGetLength(connector.h), 0x10000u) << "bounded by the real mapping";
}

TEST_ROLE(share_memory_reader) {
    // args: region name, name of the signal region (the child appends one
    // byte there when ready, the parent a second one once it appended more)
    void* h = ShareMemoryCreate();
    void* signal = ShareMemoryCreate();
    if (!ShareMemoryConnect(signal, args[1].c_str())) return kRoleSetUpFailed;
    if (!ShareMemoryConnect(h, args[0].c_str())) return kRoleStepFailed;
    auto unexpected = [](const char* what) {
        std::printf("%s\n", what);
        return kRoleUnexpected;
    };
    if (ShareMemoryGetLength(h) != 64) return unexpected("capacity is not the creator's");
    if (Contents(h) != "hello") return unexpected("the bytes appended before Connect differ");
    void* other = ShareMemoryCreate();
    if (ShareMemoryInit(other, args[0].c_str(), 64)) return unexpected("a second creator");
    ShareMemoryDestroy(other);

    if (!Mark(signal)) return kRoleStepFailed;
    if (!WaitUsed(signal, 2, kChildTimeoutMs)) return kRoleTimedOut;
    if (Contents(h) != "hello world") return unexpected("the bytes appended later differ");
    ShareMemoryDestroy(h);
    ShareMemoryDestroy(signal);
    return kRoleOk;
}

TEST(ShareMemoryApi, ConnectorInAnotherProcessSeesCapacityUsedAndLaterBytes) {
    std::string name = UniqueName("pair");
    std::string signalName = UniqueName("signal");
    Region r, signal;
    ASSERT_TRUE(ShareMemoryInit(r.h, name.c_str(), 64));
    ASSERT_TRUE(ShareMemoryInit(signal.h, signalName.c_str(), 8));
    ASSERT_TRUE(Append(r.h, "hello"));

    ChildProcess child("share_memory_reader", {name, signalName});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitUsed(signal.h, 1, kChildTimeoutMs)) << child.Output();
    ASSERT_TRUE(Append(r.h, " world"));
    ASSERT_TRUE(Mark(signal.h));
    EXPECT_EQ(child.Wait(kChildTimeoutMs), 0u) << child.Output();
}
