// The mutex and semaphore holders close what they hold when they go. A named
// object exists exactly while some process holds it, so the liveness probe
// shows whether a handle was closed.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "object_holders/named_mutex.h"
#include "object_holders/named_semaphore.h"
#include "platform/liveness_probe.h"
#include "support/child_process.h"

using sessionlink::NamedMutex;
using sessionlink::NamedSemaphore;
using sessionlink::testing::UniqueName;
namespace platform = sessionlink::platform;

namespace {

bool MutexExists(const std::string& name) {
    return platform::IsHeldByLiveProcess(platform::ObjectKind::kMutex, name.c_str());
}

bool SemaphoreExists(const std::string& name) {
    return platform::IsHeldByLiveProcess(platform::ObjectKind::kSemaphore, name.c_str());
}

}  // namespace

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
