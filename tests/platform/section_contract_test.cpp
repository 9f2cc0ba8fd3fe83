// Sections: create / open / map, sizes, and what a view holds.
#include <gtest/gtest.h>

#include <cstring>

#include "contract_support.h"

using namespace sessionlink::platform;
using sessionlink::testing::UniqueName;

namespace {

// The tests make sections, map them into views and check sizes, sharing and lifetimes by writing
// bytes through one view and reading them through another. A Section is the handle that keeps a
// name findable, while a SectionView keeps the mapped memory, so several tests drop one and go on
// using the other. Refused creations are checked by the returned status and by a later Open, which
// must still find nothing under the name.
constexpr size_t kPage = 4096;

}  // namespace

TEST(SectionContract, CreateThenOpenShareTheSameZeroedBytes) {
    std::string name = UniqueName("section");
    Section made, opened;
    ASSERT_EQ(Section::Create(name.c_str(), 5000, made), Status::kOk);
    ASSERT_EQ(Section::Open(name.c_str(), opened), Status::kOk);
    SectionView a, b;
    ASSERT_EQ(made.Map(a), Status::kOk);
    ASSERT_EQ(opened.Map(b), Status::kOk);
    // The real size: the asked size rounded up to whole pages.
    EXPECT_EQ(a.Size(), 2 * kPage);
    EXPECT_EQ(b.Size(), 2 * kPage);
    for (size_t i = 0; i < a.Size(); ++i) ASSERT_EQ(a.Data()[i], 0) << i;
    // Bytes 4990 to 4995 lie past the first page, which ends at 4096, yet inside the 5000 asked
    // for, so this shows that the second page is shared as well.
    std::memcpy(a.Data() + 4990, "shared", 6);
    EXPECT_EQ(std::memcmp(b.Data() + 4990, "shared", 6), 0);
    b.Data()[a.Size() - 1] = 0x5A;  // the page tail is shared too
    EXPECT_EQ(a.Data()[a.Size() - 1], 0x5A);
}

TEST(SectionContract, CreateOfALiveNameOpensItAndKeepsItsSize) {
    std::string name = UniqueName("section");
    Section first, second;
    ASSERT_EQ(Section::Create(name.c_str(), 100, first), Status::kOk);
    SectionView v1;
    ASSERT_EQ(first.Map(v1), Status::kOk);
    v1.Data()[0] = 7;
    // 100000 bytes would take 25 pages, but the live section has one. kAlreadyExists still hands
    // over a usable handle, so a caller that needs the larger size must look at the view's Size().
    ASSERT_EQ(Section::Create(name.c_str(), 100000, second), Status::kAlreadyExists);
    ASSERT_TRUE(second.Valid());
    SectionView v2;
    ASSERT_EQ(second.Map(v2), Status::kOk);
    EXPECT_EQ(v2.Size(), kPage) << "the size it was made with";
    EXPECT_EQ(v2.Data()[0], 7);
}

TEST(SectionContract, RefusalsHoldNothing) {
    std::string name = UniqueName("section");
    Section s;
    EXPECT_EQ(Section::Open(name.c_str(), s), Status::kNotFound);
    EXPECT_FALSE(s.Valid());
    EXPECT_EQ(Section::Create(name.c_str(), 0, s), Status::kInvalidArgument);
    EXPECT_EQ(Section::Open(name.c_str(), s), Status::kNotFound) << "nothing was made";
    EXPECT_EQ(Section::Open("", s), Status::kInvalidName);
    EXPECT_EQ(Section::Open(nullptr, s), Status::kInvalidName);
    SectionView v;
    // Every call above failed, so s is still empty when it is mapped here.
    EXPECT_EQ(s.Map(v), Status::kInvalidArgument) << "a handle that holds nothing";
    EXPECT_FALSE(v.Valid());
}

TEST(SectionContract, UnnamedSectionsAreEachTheirOwn) {
    Section a, b;
    ASSERT_EQ(Section::Create(nullptr, 10, a), Status::kOk);
    ASSERT_EQ(Section::Create("", 10, b), Status::kOk);
    SectionView va, vb;
    ASSERT_EQ(a.Map(va), Status::kOk);
    ASSERT_EQ(b.Map(vb), Status::kOk);
    // Were both handles on one section, this write would show through vb.
    va.Data()[0] = 1;
    EXPECT_EQ(vb.Data()[0], 0);
}

TEST(SectionContract, AViewOutlivesItsHandleButTheNameGoesWithTheLastHandle) {
    std::string name = UniqueName("section");
    // Declared outside the block so that the view is still mapped after the handles in the block
    // are gone.
    SectionView old;
    {
        Section s, other;
        ASSERT_EQ(Section::Create(name.c_str(), 64, s), Status::kOk);
        ASSERT_EQ(Section::Open(name.c_str(), other), Status::kOk);
        ASSERT_EQ(s.Map(old), Status::kOk);
        old.Data()[3] = 42;
        // From here only `other` keeps the name alive; it and `again` close at the end of the
        // block, leaving just the view.
        s.Close();
        Section again;
        EXPECT_EQ(Section::Open(name.c_str(), again), Status::kOk) << "another handle holds it";
    }
    EXPECT_EQ(old.Data()[3], 42) << "the view's memory stays";
    Section s;
    EXPECT_EQ(Section::Open(name.c_str(), s), Status::kNotFound) << "the name went";
    // kOk rather than kAlreadyExists tells that the old section was not found again, although its
    // memory is still mapped.
    ASSERT_EQ(Section::Create(name.c_str(), 64, s), Status::kOk) << "and is free";
    SectionView fresh;
    ASSERT_EQ(s.Map(fresh), Status::kOk);
    EXPECT_EQ(fresh.Data()[3], 0) << "a new section";
    old.Data()[4] = 1;
    EXPECT_EQ(fresh.Data()[4], 0) << "apart from the old one";
}

TEST(SectionContract, HandlesAndViewsMove) {
    std::string name = UniqueName("section");
    Section a;
    ASSERT_EQ(Section::Create(name.c_str(), 8, a), Status::kOk);
    Section b = std::move(a);
    EXPECT_FALSE(a.Valid());
    SectionView v;
    ASSERT_EQ(b.Map(v), Status::kOk);
    SectionView w = std::move(v);
    EXPECT_FALSE(v.Valid());
    EXPECT_EQ(v.Data(), nullptr);
    ASSERT_TRUE(w.Valid());
    w.Data()[0] = 1;
    // Assigning an empty handle drops the only one left, since a gave its own up in the move. The
    // Open below then finds no name, and it may use the moved-from a as its target.
    b = Section();
    w = SectionView();
    EXPECT_EQ(Section::Open(name.c_str(), a), Status::kNotFound);
}

TEST(SectionContract, InjectedRefusalsFailCleanly) {
    std::string name = UniqueName("section");
    Section s;
    {
        FaultScope refuse(FaultPoint::kSectionCreate);
        EXPECT_EQ(Section::Create(name.c_str(), 10, s), Status::kNoResources);
        EXPECT_FALSE(s.Valid());
    }
    EXPECT_EQ(Section::Open(name.c_str(), s), Status::kNotFound) << "nothing was left";
    ASSERT_EQ(Section::Create(name.c_str(), 10, s), Status::kOk);
    SectionView v;
    {
        FaultScope refuse(FaultPoint::kSectionMap);
        EXPECT_EQ(s.Map(v), Status::kNoResources);
        EXPECT_FALSE(v.Valid());
    }
    // The same s and v serve again: a refused Map spoils neither the section nor the view object.
    EXPECT_EQ(s.Map(v), Status::kOk);
}
