#include "manager/fenced_allocation.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace sessionlink::testing {

namespace {

constexpr int kSlots = 64;
std::atomic<std::size_t> fencedSize{0};
std::atomic<void*> fenced[kSlots];
std::atomic<int> freed{0};

void* AllocateFenced(std::size_t n) {
    for (auto& slot : fenced) {
        void* expected = nullptr;
        void* p = nullptr;
        if (slot.load() != nullptr) continue;
        p = VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (p == nullptr) return nullptr;
        if (slot.compare_exchange_strong(expected, p)) return p;
        VirtualFree(p, 0, MEM_RELEASE);
    }
    return nullptr;  // out of slots: an ordinary allocation
}

bool FreeFenced(void* p) {
    for (auto& slot : fenced) {
        void* expected = p;
        if (slot.compare_exchange_strong(expected, reinterpret_cast<void*>(1))) {
            VirtualFree(p, 0, MEM_DECOMMIT);  // reserved for ever: never handed out again
            ++freed;
            return true;
        }
    }
    return false;
}

}  // namespace

FenceAllocations::FenceAllocations(std::size_t size) {
    freed = 0;
    fencedSize = size;
}

FenceAllocations::~FenceAllocations() {
    fencedSize = 0;
}

int FenceAllocations::Freed() {
    return freed.load();
}

}  // namespace sessionlink::testing

void* operator new(std::size_t n) {
    using namespace sessionlink::testing;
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
