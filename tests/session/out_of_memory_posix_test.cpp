// Out of memory inside the exported calls, as a caller of libsessionlink.so
// meets it. This program replaces operator new for the whole process, the
// library's allocations too (support/replaced_new.h), and makes the nth
// allocation of the calling thread fail, for n = 1, 2, ... until a call runs
// without meeting it. Each failed call must give its failure default with
// SESSIONLINK_E_RESOURCES, leave nothing half made (the same call succeeds
// right after) and leak nothing (the leak checker of the ASan build runs at
// exit). Natively only: the DLL carries its own operator new, which a program
// cannot replace.
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>

#include "platform/thread.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/replaced_new.h"

using sessionlink::platform::Thread;
using sessionlink::testing::AllocationFault;
using sessionlink::testing::UniqueName;

namespace {

// Longer than a string keeps inline, so that copying one allocates.
const std::string kLongName = "a_session_name_long_enough_to_be_stored_on_the_heap";

// No exported call makes this many allocations.
constexpr int kMostAllocations = 1000;

// A started manager and a session (registered as "poster" when asked).
struct Fixture {
    explicit Fixture(bool registered) {
        ok = m != nullptr && s != nullptr && SessionManagerStart(m, ownName.c_str()) &&
             (!registered || SessionManagerInitSession(m, s, "poster"));
    }
    ~Fixture() {
        SessionDestroy(s);
        SessionManagerDestroy(m);
    }
    void* m = SessionManagerCreate();
    void* s = SessionCreate();
    // Made before the fault is armed: the test's own allocations must not
    // meet it.
    const std::string otherName = UniqueName("oom_other");
    const std::string ownName = UniqueName("oom");
    bool ok = false;
};

// The last error of the call under test, read before the clean-up calls set
// their own.
thread_local int tCode = 0;
bool Answer(bool ok, int code) {
    tCode = code;
    return ok;
}

// One exported call: `call` makes it, says whether it succeeded and leaves its
// code in tCode (Answer); `check`
// (may be null) looks, after a reported failure, at what a caller can see.
struct Case {
    const char* what;
    bool registered;
    bool (*call)(Fixture&);
    void (*check)(Fixture&);
};

}  // namespace

TEST(OutOfMemory, EveryFailedAllocationOfAnExportGivesItsFailureDefaultAndLeavesNothing) {
    const Case cases[] = {
        {"SessionManagerCreate", false,
         [](Fixture&) {
             void* m = SessionManagerCreate();
             const int code = SessionLinkGetLastError();
             SessionManagerDestroy(m);
             return Answer(m != nullptr, code);
         },
         nullptr},
        {"SessionCreate", false,
         [](Fixture&) {
             void* s = SessionCreate();
             const int code = SessionLinkGetLastError();
             SessionDestroy(s);
             return Answer(s != nullptr, code);
         },
         nullptr},
        {"SessionManagerStart", false,
         [](Fixture& f) {
             void* m = SessionManagerCreate();
             if (m == nullptr) return Answer(false, SessionLinkGetLastError());
             const bool started = SessionManagerStart(m, f.otherName.c_str());
             const int code = SessionLinkGetLastError();
             SessionManagerDestroy(m);
             return Answer(started, code);
         },
         nullptr},
        // A registration that fails must not keep the name: the manager would
        // then hold a session that does not know it is registered, without a
        // reference on it.
        {"SessionManagerInitSession", false,
         [](Fixture& f) {
             const bool ok = SessionManagerInitSession(f.m, f.s, kLongName.c_str());
             return Answer(ok, SessionLinkGetLastError());
         },
         [](Fixture& f) {
             EXPECT_EQ(SessionManagerGetSession(f.m, kLongName.c_str()), nullptr)
                 << "a failed registration left its name taken";
         }},
        {"SessionPostPacket", true,
         [](Fixture& f) {
             unsigned char body[] = "body";
             tagSharePacketData packet{};
             packet.destManager = f.otherName.c_str();
             packet.sessionName = kLongName.c_str();
             packet.msgType = 1;
             packet.data = body;
             packet.dataLen = sizeof body;
             const bool ok = SessionPostPacket(f.s, &packet);
             return Answer(ok, SessionLinkGetLastError());
         },
         nullptr},
        {"SessionPostPacketWait", true,
         [](Fixture& f) {
             unsigned char body[] = "body";
             tagSharePacketData packet{};
             packet.destManager = f.ownName.c_str();
             packet.sessionName = kLongName.c_str();
             packet.msgType = 1;
             packet.data = body;
             packet.dataLen = sizeof body;
             const bool ok = SessionPostPacketWait(f.s, &packet, 2000);
             return Answer(ok, SessionLinkGetLastError());
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int failed = 0;
        bool completed = false;
        for (int nth = 1; nth <= kMostAllocations && !completed; ++nth) {
            SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
            Fixture f(c.registered);
            ASSERT_TRUE(f.ok);
            bool ok = false, fired = false;
            int code = 0;
            {
                AllocationFault fault(Thread::CurrentId(), nth);
                try {
                    ok = c.call(f);
                } catch (const std::bad_alloc&) {
                    ADD_FAILURE() << "the failed allocation escaped the exported call";
                }
                code = tCode;
                fired = AllocationFault::Fired();
            }
            if (!fired) {
                EXPECT_TRUE(ok) << "failed without a failed allocation, code " << code;
                completed = true;
                continue;
            }
            ++failed;
            // A failure the call absorbs (a cache entry not kept, say) may
            // still end in success; one it reports is this one.
            if (ok) continue;
            EXPECT_EQ(code, SESSIONLINK_E_RESOURCES);
            if (c.check != nullptr) c.check(f);
            // Nothing half made: the same call goes through now.
            EXPECT_TRUE(c.call(f)) << "the call still fails once memory is back, code " << tCode;
        }
        EXPECT_TRUE(completed) << "the call never ran without meeting a failed allocation";
        EXPECT_GE(failed, 1) << "the call allocates nothing: the test proves nothing";
        std::printf("%s: %d allocations failed in turn\n", c.what, failed);
    }
}
