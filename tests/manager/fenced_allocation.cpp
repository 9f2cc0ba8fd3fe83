#include "manager/fenced_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "manager/allocation_fault.h"
#include "manager/fenced_pages.h"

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
std::atomic<uint64_t> made{0};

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

uint64_t AllocationsMade() {
    return made.load(std::memory_order_relaxed);
}

}  // namespace sessionlink::testing

// Every form of operator new and delete without an alignment is replaced, so
// that each block meets the delete that matches its new: a runtime that
// brings forms of its own (AddressSanitizer's tell operator new from malloc)
// never sees a block of ours, and no fenced block reaches free. The aligned
// forms stay the runtime's, in pairs of their own.
void* operator new(std::size_t n) {
    using namespace sessionlink::testing;
    made.fetch_add(1, std::memory_order_relaxed);
    if (AllocationFault::ShouldFail()) throw std::bad_alloc();
    if (n != 0 && n == fencedSize.load(std::memory_order_relaxed)) {
        if (void* p = AllocateFenced(n)) return p;
    }
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n) {
    return ::operator new(n);
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return ::operator new(n, std::nothrow);
}

void operator delete(void* p) noexcept {
    if (p == nullptr || sessionlink::testing::FreeFenced(p)) return;
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}

void operator delete[](void* p) noexcept {
    ::operator delete(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    ::operator delete(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    ::operator delete(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
    ::operator delete(p);
}
