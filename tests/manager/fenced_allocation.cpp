#include "manager/fenced_allocation.h"

#include <atomic>

#include "manager/fenced_pages.h"
#include "support/replaced_new.h"

namespace sessionlink::testing {

namespace {

constexpr int kSlots = 256;
// A slot holds a fenced block, nullptr when free, or kSpent once its block
// was deleted (so that a second delete of the same address is not matched).
void* const kSpent = reinterpret_cast<void*>(1);
std::atomic<std::size_t> fencedSize{0};
std::atomic<void*> fenced[kSlots];
// The size each slot's block was mapped for: set before the block is handed
// out, so its delete, which got the block from that caller, reads it back.
std::atomic<std::size_t> fencedBytes[kSlots];
std::atomic<int> allocated{0};
std::atomic<int> freed{0};
std::atomic<int> missed{0};

void* AllocateFenced(std::size_t n) {
    for (int i = 0; i < kSlots; ++i) {
        void* expected = nullptr;
        if (fenced[i].load() != nullptr) continue;
        void* p = FencedPages::Map(n);
        if (p == nullptr) return nullptr;
        if (fenced[i].compare_exchange_strong(expected, p)) {
            fencedBytes[i].store(n, std::memory_order_relaxed);
            ++allocated;
            return p;
        }
        FencedPages::Unmap(p, n);
    }
    ++missed;
    return nullptr;  // out of slots: an ordinary allocation
}

bool FreeFenced(void* p) {
    for (int i = 0; i < kSlots; ++i) {
        void* expected = p;
        if (fenced[i].compare_exchange_strong(expected, kSpent)) {
            FencedPages::Retire(p, fencedBytes[i].load(std::memory_order_relaxed));
            ++freed;
            return true;
        }
    }
    return false;
}

// The binary's operator new asks here first (support/replaced_new.h): the
// fenced size's allocations get pages of their own while a scope is active.
void* TakeFenced(std::size_t n) {
    if (n == 0 || n != fencedSize.load(std::memory_order_relaxed)) return nullptr;
    return AllocateFenced(n);
}

const BlockSource kFence{&TakeFenced, &FreeFenced};

}  // namespace

FenceAllocations::FenceAllocations(std::size_t size) {
    // Spent slots are free again (their pages stay reserved, so no address
    // comes back); an object an earlier scope leaked keeps its slot, so that
    // its delete, should it come, is still recognised.
    for (auto& slot : fenced) {
        void* spent = kSpent;
        slot.compare_exchange_strong(spent, nullptr);
    }
    allocated = 0;
    freed = 0;
    missed = 0;
    fencedSize = size;
    UseBlockSource(kFence);
}

FenceAllocations::~FenceAllocations() {
    fencedSize = 0;
}

int FenceAllocations::Allocated() {
    return allocated.load();
}

int FenceAllocations::Freed() {
    return freed.load();
}

int FenceAllocations::Missed() {
    return missed.load();
}

}  // namespace sessionlink::testing
