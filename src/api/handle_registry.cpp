#include "api/handle_registry.h"

#include <new>
#include <vector>

#include "api/handle_base.h"
#include "platform/fork_guard.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink {

namespace {

constexpr unsigned kChunkBits = 10;
constexpr uint32_t kChunkSize = uint32_t{1} << kChunkBits;
constexpr uint32_t kChunks = uint32_t{1} << (HandleRegistry::kIndexBits - kChunkBits);
constexpr uintptr_t kIndexMask = (uintptr_t{1} << HandleRegistry::kIndexBits) - 1;
// The bits of a generation that a token carries: 12 on a 32-bit target, all
// 32 on a 64-bit one. A stale 32-bit token is recognised until its slot has
// been given out 4095 times more.
constexpr uint64_t kTokenGenerationMask =
    sizeof(uintptr_t) >= 8 ? 0xFFFFFFFFu : (uint64_t{1} << (32 - HandleRegistry::kIndexBits)) - 1;

// The slot's word: generation in the high 32 bits, the retired bit, pins.
constexpr uint64_t kRetired = uint64_t{1} << 31;
constexpr uint64_t kPinMask = kRetired - 1;

uint64_t GenerationOf(uint64_t state) {
    return state >> 32;
}

struct Slot {
    std::atomic<uint64_t> state{0};
    std::atomic<HandleBase*> object{nullptr};
};

// Chunks are made on demand and kept until the library unloads; readers load
// a chunk pointer and read its slots without a lock.
std::atomic<Slot*> chunks[kChunks];
// Slot allocation and release.
platform::ThreadMutex tableLock;
std::vector<uint32_t> freeSlots SL_GUARDED_BY(tableLock);
uint32_t slotsMade SL_GUARDED_BY(tableLock) = 0;

// Held across fork(), so that the child's free list is whole. Pins of calls
// that were in progress on the parent's other threads stay counted in the
// child, where no thread will drop them: such an object, destroyed there, is
// retired but never freed (the child's copy of it is only memory).
void LockTableForFork() SL_ACQUIRE(tableLock) {
    tableLock.Lock();
}
void UnlockTableAfterFork() SL_RELEASE(tableLock) {
    tableLock.Unlock();
}
[[maybe_unused]] const bool forkHandlersSet =
    platform::AtFork(platform::ForkOrder::kHandleTable, &LockTableForFork, &UnlockTableAfterFork,
                     &UnlockTableAfterFork);

struct ChunkRelease {
    ~ChunkRelease() {
        for (auto& chunk : chunks) delete[] chunk.exchange(nullptr);
    }
} chunkRelease;

Slot* SlotOf(uintptr_t token, uint64_t* generation) {
    *generation = static_cast<uint64_t>(token >> HandleRegistry::kIndexBits);
    if (*generation == 0) return nullptr;  // never given out: 0x1234 and the like
    const auto index = static_cast<uint32_t>(token & kIndexMask);
    Slot* chunk = chunks[index >> kChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[index & (kChunkSize - 1)];
}

bool Matches(uint64_t state, uint64_t generation) {
    return (GenerationOf(state) & kTokenGenerationMask) == generation;
}

// The next generation of a slot whose object went, skipping those a token
// would carry as 0.
uint64_t NextGeneration(uint64_t generation) {
    do {
        generation = (generation + 1) & 0xFFFFFFFFu;
    } while ((generation & kTokenGenerationMask) == 0);
    return generation;
}

// The object was retired and no call uses it any more: free it. Free may
// hand the freeing on (a manager deleted by its owner thread later); the
// slot is given back when the object's destructor runs.
void FreeObject(Slot& slot) {
    HandleBase* object = slot.object.load(std::memory_order_acquire);
    try {
        object->Free();
    } catch (...) {
        // Out of memory while a manager stopped: what it holds is released
        // by its destructor all the same, which Free reaches first.
    }
}

}  // namespace

uintptr_t HandleRegistry::Add(HandleBase* object) {
    platform::ThreadMutexLock guard(tableLock);
    uint32_t index = 0;
    if (!freeSlots.empty()) {
        index = freeSlots.back();
        freeSlots.pop_back();
    } else {
        if (slotsMade == kChunks * kChunkSize) throw std::bad_alloc();
        index = slotsMade;
        std::atomic<Slot*>& chunk = chunks[index >> kChunkBits];
        if (chunk.load(std::memory_order_relaxed) == nullptr)
            chunk.store(new Slot[kChunkSize], std::memory_order_release);
        ++slotsMade;
    }
    Slot& slot =
        chunks[index >> kChunkBits].load(std::memory_order_relaxed)[index & (kChunkSize - 1)];
    uint64_t generation = GenerationOf(slot.state.load(std::memory_order_relaxed));
    if ((generation & kTokenGenerationMask) == 0) generation = NextGeneration(generation);
    slot.object.store(object, std::memory_order_relaxed);
    // Release: whoever pins this generation sees the object pointer.
    slot.state.store(generation << 32, std::memory_order_release);
    return static_cast<uintptr_t>((generation & kTokenGenerationMask) << kIndexBits) | index;
}

void HandleRegistry::Drop(uintptr_t token) {
    uint64_t generation = 0;
    Slot* slot = SlotOf(token, &generation);
    if (slot == nullptr) return;
    platform::ThreadMutexLock guard(tableLock);
    const uint64_t state = slot->state.load(std::memory_order_acquire);
    if (!Matches(state, generation)) return;
    slot->object.store(nullptr, std::memory_order_relaxed);
    slot->state.store(NextGeneration(GenerationOf(state)) << 32, std::memory_order_release);
    freeSlots.push_back(static_cast<uint32_t>(token & kIndexMask));
}

HandleBase* HandleRegistry::Peek(uintptr_t token) {
    uint64_t generation = 0;
    Slot* slot = SlotOf(token, &generation);
    if (slot == nullptr) return nullptr;
    const uint64_t state = slot->state.load(std::memory_order_acquire);
    if (!Matches(state, generation) || (state & kRetired) != 0) return nullptr;
    return slot->object.load(std::memory_order_acquire);
}

HandleRegistry::Pin::Pin(const void* handle) {
    uint64_t generation = 0;
    Slot* slot = SlotOf(reinterpret_cast<uintptr_t>(handle), &generation);
    if (slot == nullptr) return;
    uint64_t current = slot->state.load(std::memory_order_acquire);
    do {
        if (!Matches(current, generation) || (current & kRetired) != 0 ||
            (current & kPinMask) == kPinMask)
            return;
    } while (!slot->state.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
    state = &slot->state;
    object = slot->object.load(std::memory_order_acquire);
}

HandleRegistry::Pin::~Pin() {
    if (state == nullptr) return;
    const uint64_t before = state->fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kRetired) != 0 && (before & kPinMask) == 1) {
        // The slot is the one this pin took: Slot holds state first.
        FreeObject(*reinterpret_cast<Slot*>(state));
    }
}

bool HandleRegistry::Pin::Retire() {
    if (state == nullptr) return false;
    uint64_t current = state->load(std::memory_order_acquire);
    do {
        if ((current & kRetired) != 0) return false;
    } while (!state->compare_exchange_weak(current, current | kRetired, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    return true;
}

bool HandleRegistry::Retire(uintptr_t token) {
    uint64_t generation = 0;
    Slot* slot = SlotOf(token, &generation);
    if (slot == nullptr) return false;
    uint64_t current = slot->state.load(std::memory_order_acquire);
    do {
        if (!Matches(current, generation) || (current & kRetired) != 0) return false;
    } while (!slot->state.compare_exchange_weak(
        current, current | kRetired, std::memory_order_acq_rel, std::memory_order_acquire));
    // No call held it: nobody else can pin it now, so it goes here.
    if ((current & kPinMask) == 0) FreeObject(*slot);
    return true;
}

}  // namespace sessionlink
