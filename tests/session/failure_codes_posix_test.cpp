// The namespace directory's check, as a caller of the library meets it: a
// directory that is not private to the user is refused with "access denied",
// and making it private (chmod 700) is the fix docs/linux.md gives.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"

using sessionlink::testing::UniqueName;

TEST(FailureCodes, ANamespaceNotPrivateToTheUserIsAccessDenied) {
    char dir[] = "/tmp/sessionlink_ns_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chmod(dir, 0755), 0);
    ASSERT_EQ(setenv("SESSIONLINK_NAMESPACE_DIR", dir, 1), 0);

    void* manager = SessionManagerCreate();
    ASSERT_NE(manager, nullptr);
    const std::string name = UniqueName("shared_ns");
    EXPECT_FALSE(SessionManagerStart(manager, name.c_str()));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_ACCESS_DENIED)
        << SessionLinkErrorString(SessionLinkGetLastError());

    void* region = ShareMemoryCreate();
    EXPECT_FALSE(ShareMemoryInit(region, UniqueName("shared_ns_region").c_str(), 16));
    EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_ACCESS_DENIED);

    ASSERT_EQ(chmod(dir, 0700), 0);
    EXPECT_TRUE(SessionManagerStart(manager, name.c_str())) << "once private, it is used";
    SessionManagerStop(manager);
    SessionManagerWaitForEnd(manager);
    SessionManagerDestroy(manager);
    ShareMemoryDestroy(region);
    unsetenv("SESSIONLINK_NAMESPACE_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
