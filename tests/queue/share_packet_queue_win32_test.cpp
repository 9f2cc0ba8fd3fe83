// Windows only: a queue mutex whose handle may not be waited on, and a
// section made with SEC_RESERVE, both through Win32 itself.
#include <gtest/gtest.h>

#include <string>

#include "object_holders/named_mutex.h"
#include "object_holders/named_semaphore.h"
#include "object_holders/share_memory.h"
#include "platform/win32_for_tests.h"
#include "queue/queue_names.h"
#include "queue/share_packet_queue.h"
#include "support/child_process.h"

namespace sessionlink {

namespace {

namespace support = ::sessionlink::testing;
namespace platform = ::sessionlink::platform;

class QueueWin32Test : public ::testing::Test {
  protected:
    std::string base = support::UniqueName("spq");
    SharePacketQueue owner;
};

}  // namespace

namespace {

// Makes the mutex as usual but hands back a handle that may release it and
// not wait on it, so that every wait on it fails.
HANDLE WINAPI CreateUnwaitableMutex(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name) {
    HANDLE full = platform::RealCalls().createMutexA(sa, initialOwner, name);
    HANDLE weak = nullptr;
    if (full != nullptr) {
        DuplicateHandle(GetCurrentProcess(), full, GetCurrentProcess(), &weak, MUTEX_MODIFY_STATE,
                        FALSE, 0);
        CloseHandle(full);
    }
    return weak;
}

}  // namespace

// Create writes the header under the queue's mutex. When that mutex cannot be
// taken it makes nothing: no section appears under the name, and a later
// owner creates the queue as usual.
TEST_F(QueueWin32Test, CreateThatCannotTakeTheMutexMakesNothing) {
    {
        auto& slot = platform::Calls().createMutexA;
        const auto saved = slot;
        slot = &CreateUnwaitableMutex;
        EXPECT_FALSE(owner.Create(base.c_str()));
        slot = saved;
    }
    EXPECT_FALSE(owner.IsOpen());
    EXPECT_FALSE(owner.WakeSemaphore().Owned()) << "nothing made after the mutex step";
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, (base + kQueueSectionSuffix).c_str());
    EXPECT_EQ(section, nullptr);
    if (section != nullptr) CloseHandle(section);
    SharePacketQueue later;
    EXPECT_TRUE(later.Create(base.c_str()));
}

// Another process may make a queue's objects itself, the section with
// SEC_RESERVE so that its pages are reserved and not (all) committed: a
// sender's Open refuses such a section rather than read its header.
TEST(QueueOpen, RefusesASectionWhosePagesAreNotAllCommitted) {
    for (SIZE_T committed : {SIZE_T{0}, SIZE_T{4096}}) {
        SCOPED_TRACE(committed);
        const std::string base = support::UniqueName("reserved");
        HANDLE section =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, SEC_RESERVE | PAGE_READWRITE, 0,
                               SharePacketQueue::kRegionCapacity + ShareMemory::kHeaderSize,
                               (base + kQueueSectionSuffix).c_str());
        ASSERT_NE(section, nullptr);
        void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
        ASSERT_NE(view, nullptr);
        if (committed > 0) {
            ASSERT_NE(VirtualAlloc(view, committed, MEM_COMMIT, PAGE_READWRITE), nullptr);
        }
        NamedMutex mutex;
        NamedSemaphore semaphore;
        ASSERT_TRUE(mutex.Create((base + kQueueMutexSuffix).c_str()));
        ASSERT_TRUE(semaphore.Create((base + kQueueSemaphoreSuffix).c_str()));

        SharePacketQueue sender;
        EXPECT_FALSE(sender.Open(base.c_str()));
        EXPECT_FALSE(sender.IsOpen());
        ShareMemory region;
        EXPECT_FALSE(region.Connect((base + kQueueSectionSuffix).c_str()));
        UnmapViewOfFile(view);
        CloseHandle(section);
    }
}

}  // namespace sessionlink
