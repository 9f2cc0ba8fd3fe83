// The namespace directory's checks, as a caller of the library meets them: a
// directory that is not private to the user is refused with "access denied",
// and making it private (chmod 700) is the fix docs/linux.md gives; a path
// that cannot name a directory is refused for what it is.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

// A namespace path that can never be a directory of this user's objects: not
// absolute, or under a parent that does not exist or is no directory. Every
// call that makes or opens a named object says so (and not "not private" or
// "system error"); nothing is made, and the same manager starts once the
// variable names a usable directory.
TEST(FailureCodes, ANamespacePathThatNamesNoDirectoryIsNamespaceInvalid) {
    char base[] = "/tmp/sessionlink_ns_XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string root = base;
    std::ofstream(root + "/file") << "not a directory";
    const struct {
        const char* label;
        std::string path;
    } cases[] = {
        {"relative", "sessionlink_relative_ns"},
        {"relative, dot first", "./sessionlink_relative_ns"},
        {"parent missing", root + "/missing/ns"},
        {"parent a file", root + "/file/ns"},
    };
    void* manager = SessionManagerCreate();
    void* region = ShareMemoryCreate();
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(region, nullptr);
    const std::string name = UniqueName("ns_invalid");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(setenv("SESSIONLINK_NAMESPACE_DIR", c.path.c_str(), 1), 0);
        EXPECT_FALSE(SessionManagerStart(manager, name.c_str()));
        EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_NAMESPACE_INVALID)
            << SessionLinkErrorString(SessionLinkGetLastError());
        EXPECT_FALSE(ShareMemoryInit(region, name.c_str(), 16));
        EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_NAMESPACE_INVALID)
            << SessionLinkErrorString(SessionLinkGetLastError());
        EXPECT_FALSE(ShareMemoryConnect(region, name.c_str()));
        EXPECT_EQ(SessionLinkGetLastError(), SESSIONLINK_E_NAMESPACE_INVALID)
            << SessionLinkErrorString(SessionLinkGetLastError());
        EXPECT_FALSE(std::filesystem::exists(c.path)) << "made " << c.path;
    }
    ASSERT_EQ(setenv("SESSIONLINK_NAMESPACE_DIR", (root + "/ns").c_str(), 1), 0);
    EXPECT_TRUE(SessionManagerStart(manager, name.c_str()))
        << SessionLinkErrorString(SessionLinkGetLastError());
    SessionManagerStop(manager);
    SessionManagerWaitForEnd(manager);
    SessionManagerDestroy(manager);
    ShareMemoryDestroy(region);
    unsetenv("SESSIONLINK_NAMESPACE_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
