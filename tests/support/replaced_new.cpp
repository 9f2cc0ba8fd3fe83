/*
 * Each form of operator new here ends in the plain one, which counts the call, lets an armed
 * AllocationFault fail it, offers it to the installed BlockSource and turns to malloc last. Each
 * form of delete ends in the plain one, which offers the block to the source before it goes to
 * free. What they share is a handful of atomics, because threads allocate at the same time.
 * Nothing on these paths may use new itself, or it would recurse.
 */
#include "support/replaced_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/thread.h"

namespace sessionlink::testing {

namespace {

std::atomic<uint64_t> made{0};
// 0 while disarmed (no thread has id 0). Only the target thread counts down.
std::atomic<uint32_t> target{0};
std::atomic<int> remaining{0};
std::atomic<bool> fired{false};
// Constant-initialised: read by allocations made before main.
std::atomic<const BlockSource*> source{nullptr};

// True when this allocation is the one to fail.
bool ShouldFail() {
    // Every allocation of the process passes here: the id is asked for only
    // while armed.
    const uint32_t thread = target.load(std::memory_order_relaxed);
    if (thread == 0 || thread != platform::Thread::CurrentId()) return false;
    // fetch_sub returns the count before the step, so the nth call is the one that sees 1: with
    // nth = 3 the calls see 3, 2 and 1, and the third fails.
    if (remaining.fetch_sub(1) != 1) return false;
    // Disarmed before the throw, so that the thread's later allocations, those of its error
    // handling included, go through.
    target = 0;
    fired = true;
    return true;
}

}  // namespace

uint64_t AllocationsMade() {
    return made.load(std::memory_order_relaxed);
}

AllocationFault::AllocationFault(uint32_t thread, int nth) {
    fired = false;
    remaining = nth;
    // Set last because this is what arms the fault: armed earlier, the thread could count down a
    // stale remaining.
    target = thread;
}

AllocationFault::~AllocationFault() {
    target = 0;
}

bool AllocationFault::Fired() {
    return fired.load();
}

void UseBlockSource(const BlockSource& blocks) {
    source.store(&blocks);
}

}  // namespace sessionlink::testing

void* operator new(std::size_t n) {
    using namespace sessionlink::testing;
    made.fetch_add(1, std::memory_order_relaxed);
    if (ShouldFail()) throw std::bad_alloc();
    if (const BlockSource* blocks = source.load()) {
        if (void* p = blocks->take(n)) return p;
    }
    // malloc(0) may return null, which would be taken here for a lack of memory.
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
    using namespace sessionlink::testing;
    if (p == nullptr) return;
    if (const BlockSource* blocks = source.load(); blocks != nullptr && blocks->giveBack(p)) return;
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
