// On Windows a failure also sets the thread's Win32 last error, so that
// GetLastError() habits work: the code and its ERROR_* value side by side.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"

using sessionlink::testing::UniqueName;

// Table-driven: both handles are created once and shared by the rows in order. Since each call is
// expected to fail, the region stays uninitialised and the manager unstarted, which the two
// SESSIONLINK_E_NOT_STARTED rows depend on.
TEST(FailureCodes, AFailureSetsTheMatchingWin32LastError) {
    void* region = ShareMemoryCreate();
    void* manager = SessionManagerCreate();
    ASSERT_NE(region, nullptr);
    ASSERT_NE(manager, nullptr);
    // Kept in a local because the lambda that takes its c_str() runs later, in the loop.
    const std::string nobody = UniqueName("nobody");
    const struct {
        const char* call;
        // True when the call gives its failure default: false, a length of 0, or -1 for the
        // descriptor.
        std::function<bool()> fails;
        int code;
        DWORD win32;
    } cases[] = {
        {"ShareMemoryInit(null)", [] { return !ShareMemoryInit(nullptr, "r", 8); },
         SESSIONLINK_E_HANDLE_NOT_LIVE, ERROR_INVALID_HANDLE},
        {"ShareMemoryInit(null name)", [&] { return !ShareMemoryInit(region, nullptr, 8); },
         SESSIONLINK_E_INVALID_ARGUMENT, ERROR_INVALID_PARAMETER},
        {"ShareMemoryConnect(no such region)",
         [&] { return !ShareMemoryConnect(region, nobody.c_str()); }, SESSIONLINK_E_NO_SUCH_OBJECT,
         ERROR_FILE_NOT_FOUND},
        {"ShareMemoryGetLength(not initialised)", [&] { return ShareMemoryGetLength(region) == 0; },
         SESSIONLINK_E_NOT_STARTED, ERROR_INVALID_STATE},
        {"SessionManagerStart(empty name)", [&] { return !SessionManagerStart(manager, ""); },
         SESSIONLINK_E_NAME_INVALID, ERROR_INVALID_NAME},
        {"SessionManagerStop(not started)", [&] { return !SessionManagerStop(manager); },
         SESSIONLINK_E_NOT_STARTED, ERROR_INVALID_STATE},
        {"SessionManagerGetDispatchFd(manager)",
         [&] { return SessionManagerGetDispatchFd(manager) == -1; }, SESSIONLINK_E_NOT_SUPPORTED,
         ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // Clears what earlier calls left on this thread, so a match below was set during this
        // case.
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(SessionLinkGetLastError(), c.code);
        // Read after SessionLinkGetLastError(), so that call must leave the Win32 value untouched.
        EXPECT_EQ(GetLastError(), c.win32);
    }
    // Reached even after a mismatch, as the loop uses EXPECT, not ASSERT.
    SessionManagerDestroy(manager);
    ShareMemoryDestroy(region);
}
