// What a manager publishes of itself for other processes: made by Start, so
// that it is there once Start returns; kept up to date by the workers; gone
// with the run; and best effort: a name taken by someone else's section is
// left alone, the manager runs without it and tries again.
#include "manager/stats_publisher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "manager/manager_test_util.h"
#include "platform/platform.h"
#include "sessionlink/sessionlink.h"

using Internals = sessionlink::testing::ManagerInternals;
using sessionlink::StatsLayout;
using sessionlink::StatsSectionName;
using sessionlink::testing::AsManager;
using sessionlink::testing::DestroyManagerHandle;
using sessionlink::testing::UniqueName;
using sessionlink::testing::WaitUntil;
namespace platform = sessionlink::platform;

namespace {

constexpr uint32_t kPublishedMs = 5000;  // a few of the workers' idle waits

uint32_t Word(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The publication of a manager's name as another process would see it: the
// section's bytes after ShareMemory's header, or nothing.
struct Look {
    platform::SectionView view;
    // Maps it and lets the handle go: the view alone does not keep the name.
    bool Open(const std::string& manager) {
        platform::Section section;
        if (platform::Section::Open(StatsSectionName(manager).c_str(), section) !=
            platform::Status::kOk)
            return false;
        return section.Map(view) == platform::Status::kOk && view.Size() >= 8 + StatsLayout::kSize;
    }
    const unsigned char* At(size_t offset) const { return view.Data() + 8 + offset; }
    std::string FirstSession() const {
        const uint32_t n = Word(At(StatsLayout::kSessionsAt));
        return std::string(reinterpret_cast<const char*>(At(StatsLayout::kSessionsAt + 4)),
                           std::min<size_t>(n, StatsLayout::kNameBytes));
    }
};

bool Exists(const std::string& manager) {
    platform::Section section;
    return platform::Section::Open(StatsSectionName(manager).c_str(), section) ==
           platform::Status::kOk;
}

}  // namespace

TEST(StatsPublication, FollowsTheManagersRun) {
    const std::string name = UniqueName("published");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "the first manager" : "the next under the same name");
        void* manager = SessionManagerCreate();
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(SessionManagerStart(manager, name.c_str()));
        Look look;
        ASSERT_TRUE(look.Open(name)) << "not there once Start returned";
        EXPECT_EQ(Word(look.At(StatsLayout::kMagicAt)), StatsLayout::kMagic);
        EXPECT_EQ(Word(look.At(StatsLayout::kVersionAt)), StatsLayout::kVersion);
        EXPECT_EQ(Word(look.At(StatsLayout::kSizeAt)), StatsLayout::kSize);
        EXPECT_EQ(Word(look.At(StatsLayout::kPidAt)), platform::Thread::CurrentProcessId());
        EXPECT_EQ(Word(look.At(StatsLayout::kSequenceAt)) % 2, 0u);
        EXPECT_EQ(Word(look.At(StatsLayout::kSessionCountAt)), 0u);
        void* session = SessionCreate();
        ASSERT_TRUE(SessionManagerInitSession(manager, session, "inbox"));
        // Registered after Start: in the workers' next publication.
        EXPECT_TRUE(WaitUntil([&] { return Word(look.At(StatsLayout::kSessionCountAt)) == 1; },
                              kPublishedMs));
        EXPECT_EQ(Word(look.At(StatsLayout::kSessionsListedAt)), 1u);
        EXPECT_EQ(look.FirstSession(), "inbox");
        // Stopped, it gives the name up at once, while its workers end (the
        // view above stays readable).
        ASSERT_TRUE(SessionManagerStop(manager));
        EXPECT_TRUE(WaitUntil([&] { return !Exists(name); }, kPublishedMs));
        SessionManagerWaitForEnd(manager);
        EXPECT_FALSE(Exists(name));
        SessionDestroy(session);
        DestroyManagerHandle(manager);
    }
}

TEST(StatsPublication, ANameTakenByAnotherSectionIsLeftAloneAndTriedAgainLater) {
    const std::string name = UniqueName("published_taken");
    // Someone else's section under the publication's name, smaller than it.
    platform::Section foreign;
    ASSERT_EQ(platform::Section::Create(StatsSectionName(name).c_str(), 64, foreign),
              platform::Status::kOk);
    platform::SectionView bytes;
    ASSERT_EQ(foreign.Map(bytes), platform::Status::kOk);
    std::memset(bytes.Data(), 0xA5, 64);

    void* manager = SessionManagerCreate();
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(SessionManagerStart(manager, name.c_str())) << "it runs without it";
    EXPECT_FALSE(Internals::Published(*AsManager(manager)));
    // Its workers' turns come and go: nothing of it is written there.
    EXPECT_FALSE(WaitUntil([&] { return Internals::Published(*AsManager(manager)); }, 1500));
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(bytes.Data()[i], 0xA5) << "byte " << i;

    // The name given back, a later try makes it.
    bytes.Close();
    foreign.Close();
    EXPECT_TRUE(WaitUntil([&] { return Internals::Published(*AsManager(manager)); }, kPublishedMs));
    Look look;
    ASSERT_TRUE(look.Open(name));
    EXPECT_EQ(Word(look.At(StatsLayout::kMagicAt)), StatsLayout::kMagic);
    ASSERT_TRUE(SessionManagerStop(manager));
    SessionManagerWaitForEnd(manager);
    DestroyManagerHandle(manager);
}
