// Windows only: the win32 backend's owner of one kernel HANDLE, which every
// platform object of that backend holds its handle in. A named object exists
// exactly while some handle to it is open, so whether its name can still be
// opened shows whether a handle was closed.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/win32/win32_handle.h"
#include "support/child_process.h"

using ScopedHandle = sessionlink::platform::win32::OwnedHandle;
using sessionlink::testing::UniqueName;

namespace {

bool MutexExists(const std::string& name) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (h != nullptr) CloseHandle(h);
    return h != nullptr;
}

HANDLE NewMutex(const std::string& name) {
    return CreateMutexA(nullptr, FALSE, name.c_str());
}

}  // namespace

TEST(ScopedHandle, ClosesWhatItHoldsWhenItGoesAndOnlyThat) {
    const std::string a = UniqueName("scoped_a"), b = UniqueName("scoped_b");
    {
        ScopedHandle h(NewMutex(a));
        ASSERT_TRUE(h.Valid());
        EXPECT_TRUE(MutexExists(a));
    }
    EXPECT_FALSE(MutexExists(a)) << "closed when it went";

    // Moving hands the handle over; the source holds nothing and closes
    // nothing when it goes.
    ScopedHandle target;
    {
        ScopedHandle source(NewMutex(a));
        target = std::move(source);
        EXPECT_FALSE(source.Valid());
        EXPECT_EQ(source.Get(), nullptr);
    }
    EXPECT_TRUE(MutexExists(a));
    ScopedHandle moved(std::move(target));
    EXPECT_FALSE(target.Valid());
    EXPECT_TRUE(MutexExists(a));

    // Assigning over a held handle closes the old one.
    moved = ScopedHandle(NewMutex(b));
    EXPECT_FALSE(MutexExists(a));
    EXPECT_TRUE(MutexExists(b));
    moved = std::move(moved);  // self-assignment keeps it
    EXPECT_TRUE(MutexExists(b));

    // Release gives it up unclosed; Reset closes.
    HANDLE released = moved.Release();
    EXPECT_FALSE(moved.Valid());
    EXPECT_TRUE(MutexExists(b));
    moved.Reset(released);
    moved.Reset(released);  // the same handle again is not closed under it
    EXPECT_TRUE(MutexExists(b));
    moved.Close();
    EXPECT_FALSE(MutexExists(b));
}

TEST(ScopedHandle, NullAndTheInvalidValueBothMeanNone) {
    for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        ScopedHandle h(none);
        EXPECT_FALSE(h.Valid());
    }
}
