// The first page of every named object's file in the namespace directory:
// what the object is, whose name it carries, the holder marks the liveness
// probe reads, and the kind's own state. Other processes of the user map and
// write it; everything read from it that could address memory is checked
// against the file's real size first (ObjectFile).
//
// File layout: this header at offset 0, padded to one page; a section's data
// follows at dataOffset (a page multiple), its size rounded up to pages. Two
// byte-range locks on the file (never on its bytes' contents) carry the
// lifetime protocol, see object_file.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/status.h"

namespace sessionlink::platform::posix {

inline constexpr uint64_t kObjectMagic = 0x314A424F4B4E4C53ull;  // "SLNKOBJ1"
// 2: a mutex's state is a LockState (1 held a C library mutex).
inline constexpr uint32_t kObjectVersion = 2;

enum ObjectState : uint32_t {
    kStateLive = 1,
    // Written under the gate by whoever unlinks the file (the last holder
    // closing, or a reclaimer), so a prober that still maps the old file
    // knows the name has moved on.
    kStateRetired = 2,
};

// A holder mark: a node of the robust-futex list of one process's keeper
// thread (see holder_keeper.h). `futex` holds the keeper's thread id while
// the mark is set; when that thread dies, with its process or not, the kernel
// clears the id and sets FUTEX_OWNER_DIED. `unusedLink` is not read: the
// list's links are kept in the marking process's private memory, since any
// process of the user can write this page (see holder_keeper.cpp).
struct HolderSlot {
    uint64_t unusedLink;
    uint32_t futex;
    uint32_t unused;
};
inline constexpr long kHolderSlotFutexOffset = offsetof(HolderSlot, futex);
inline constexpr size_t kHolderSlots = 32;

// One 64-bit word: the count in its low half (the futex word waiters sleep
// on) and the number of registered waiters in its high half, so that one
// compare-and-swap both adds to the count and tells Release whether to wake.
struct SemaphoreState {
    uint64_t word;
    uint32_t maximum;
};

// A mutex's state, see mutex.cpp: no pointer, only its owner and depth.
struct LockState {
    uint64_t word;
    uint32_t depth;
    uint32_t pidNamespace;  // the owner's (its inode's low half; 0: unknown)
    uint32_t ownerMark;     // 1 + the slot of the owner's process's mark; 0: none
    uint32_t unused;
};

struct ObjectHeader {
    uint64_t magic;
    uint32_t version;
    uint32_t kind;   // ObjectKind
    uint32_t state;  // ObjectState
    uint32_t nameLength;
    uint64_t dataSize;    // sections: the size asked for at creation
    uint64_t dataOffset;  // sections: where the data starts in the file
    char name[kMaxNameLength + 1];
    alignas(16) HolderSlot slots[kHolderSlots];
    alignas(64) union {
        LockState lock;
        uint8_t room[64];  // a cache line of its own, whatever the kind
        SemaphoreState semaphore;
    } payload;
};

static_assert(sizeof(ObjectHeader) <= 4096, "the header fits the smallest page");
static_assert(kHolderSlotFutexOffset == 8);

}  // namespace sessionlink::platform::posix
