// Kernel handles held by types that close them: the scoped handle itself, and
// the mutex and semaphore holders built on it. A named object exists exactly
// while some handle to it is open, so whether its name can still be opened
// shows whether a handle was closed.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "kernel/named_mutex.h"
#include "kernel/named_semaphore.h"
#include "platform/scoped_handle.h"
#include "support/child_process.h"

using sessionlink::NamedMutex;
using sessionlink::NamedSemaphore;
using sessionlink::ScopedHandle;
using sessionlink::testing::UniqueName;

namespace {

bool MutexExists(const std::string& name) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    if (h != nullptr) CloseHandle(h);
    return h != nullptr;
}

bool SemaphoreExists(const std::string& name) {
    HANDLE h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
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
        EXPECT_EQ(h.Get(), nullptr);
    }
}

// A holder its owner forgot to Close gives its name back when it goes; a
// moved holder carries its handle, and the one moved from holds nothing.
TEST(NamedObjects, HoldersCloseWhenTheyGoAndMoveTheirHandle) {
    const struct {
        const char* label;
        bool (*make)(const std::string& name, bool* ownedAfterMove);
        bool (*exists)(const std::string& name);
    } kinds[] = {
        {"mutex",
         [](const std::string& name, bool* ownedAfterMove) {
             NamedMutex first;
             if (!first.Create(name.c_str())) return false;
             NamedMutex second(std::move(first));
             *ownedAfterMove = first.Owned();
             return second.Owned() && MutexExists(name);
         },
         &MutexExists},
        {"semaphore",
         [](const std::string& name, bool* ownedAfterMove) {
             NamedSemaphore first;
             if (!first.Create(name.c_str())) return false;
             NamedSemaphore second;
             second = std::move(first);
             *ownedAfterMove = first.Owned();
             return second.Owned() && SemaphoreExists(name);
         },
         &SemaphoreExists},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.label);
        const std::string name = UniqueName("forgotten");
        bool ownedAfterMove = true;
        EXPECT_TRUE(kind.make(name, &ownedAfterMove)) << "held while the holder lived";
        EXPECT_FALSE(ownedAfterMove) << "the holder moved from still claims the handle";
        EXPECT_FALSE(kind.exists(name)) << "no Close, yet the name must be free";
    }
}
