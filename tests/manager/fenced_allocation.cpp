#include "manager/fenced_allocation.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "manager/allocation_fault.h"

namespace sessionlink::testing {

namespace {

constexpr int kSlots = 256;
// A slot holds a fenced block, nullptr when free, or kSpent once its block
// was deleted (so that a second delete of the same address is not matched).
void* const kSpent = reinterpret_cast<void*>(1);
std::atomic<std::size_t> fencedSize{0};
std::atomic<void*> fenced[kSlots];
std::atomic<int> allocated{0};
std::atomic<int> freed{0};
std::atomic<int> missed{0};

void* AllocateFenced(std::size_t n) {
    for (auto& slot : fenced) {
        void* expected = nullptr;
        if (slot.load() != nullptr) continue;
        void* p = VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (p == nullptr) return nullptr;
        if (slot.compare_exchange_strong(expected, p)) {
            ++allocated;
            return p;
        }
        VirtualFree(p, 0, MEM_RELEASE);
    }
    ++missed;
    return nullptr;  // out of slots: an ordinary allocation
}

bool FreeFenced(void* p) {
    for (auto& slot : fenced) {
        void* expected = p;
        if (slot.compare_exchange_strong(expected, kSpent)) {
            VirtualFree(p, 0, MEM_DECOMMIT);  // reserved for ever: never handed out again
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

}  // namespace sessionlink::testing

void* operator new(std::size_t n) {
    using namespace sessionlink::testing;
    if (AllocationFault::ShouldFail()) throw std::bad_alloc();
    if (n != 0 && n == fencedSize.load(std::memory_order_relaxed)) {
        if (void* p = AllocateFenced(n)) return p;
    }
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    if (p == nullptr || sessionlink::testing::FreeFenced(p)) return;
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}
