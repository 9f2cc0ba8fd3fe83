// Linux: a named object whose every holder was killed is reclaimed by the
// next process that looks at the name, and the log handler is told. (On
// Windows such objects go with their last holder: nothing to reclaim.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

// args: region name, event set once it is made. Holds the region until
// killed.
TEST_ROLE(region_holder) {
    void* region = ShareMemoryCreate();
    Event made = Event::Open(args[1]);
    if (!made.Valid() || !ShareMemoryInit(region, args[0].c_str(), 64)) return kRoleSetUpFailed;
    made.Set();
    SleepMs(8 * kSoonMs);
    return kRoleOk;
}

struct Reclaims {
    std::mutex lock;
    std::vector<std::string> texts;
    static void SESSIONLINK_CALL Handler(void* userData, int level, int event, const char* text) {
        auto* self = static_cast<Reclaims*>(userData);
        std::lock_guard<std::mutex> held(self->lock);
        if (event == SESSIONLINK_EVENT_STALE_RECLAIMED && level == SESSIONLINK_LOG_INFO)
            self->texts.push_back(text);
    }
};

TEST(LogPosix, AStaleObjectReclaimedIsToldOnce) {
    // A namespace of this test's own (the holder inherits it): in the
    // shared one, another test's process that looks over the whole
    // namespace may reclaim the stale region first, and then this process
    // has nothing to tell.
    char dir[] = "/tmp/sessionlink_reclaim_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(setenv("SESSIONLINK_NAMESPACE_DIR", dir, 1), 0);
    Reclaims reclaims;
    ASSERT_TRUE(SessionLinkSetLogHandler(&Reclaims::Handler, &reclaims, SESSIONLINK_LOG_INFO));
    const std::string name = UniqueName("stale_region");
    Event made(UniqueName("made"));
    ChildProcess holder("region_holder", {name, made.name});
    ASSERT_TRUE(holder.WaitForSignalOrExit(made, kSoonMs)) << holder.Output();
    holder.Kill();

    void* region = ShareMemoryCreate();
    EXPECT_TRUE(ShareMemoryInit(region, name.c_str(), 64)) << "the name is free again";
    ShareMemoryDestroy(region);
    SessionLinkSetLogHandler(nullptr, nullptr, 0);
    size_t aboutIt = 0;
    for (const std::string& text : reclaims.texts)
        if (text.find(name) != std::string::npos) ++aboutIt;
    EXPECT_EQ(aboutIt, 1u);
    unsetenv("SESSIONLINK_NAMESPACE_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace sessionlink::testing
