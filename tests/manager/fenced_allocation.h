// Makes use-after-free of one kind of object fault at once, and counts how
// many of them are still alive: while a FenceAllocations scope is active,
// every allocation of exactly the given size gets pages of its own
// (FencedPages), and deleting it makes them inaccessible (their addresses are
// never reused), so any later access faults at once instead of silently
// reading stale memory. Every other allocation goes to malloc/free as usual.
// The blocks come through the binary's replaced operator new and delete
// (support/replaced_new.h), which also count and fail allocations.
#pragma once

#include <cstddef>

namespace sessionlink::testing {

class FenceAllocations {
  public:
    // Starts counting afresh.
    explicit FenceAllocations(std::size_t size);
    ~FenceAllocations();
    FenceAllocations(const FenceAllocations&) = delete;
    FenceAllocations& operator=(const FenceAllocations&) = delete;

    // Fenced objects made and deleted so far in this scope, and those made
    // and not yet deleted.
    static int Allocated();
    static int Freed();
    static int Live() { return Allocated() - Freed(); }
    // Allocations of the fenced size that found no free slot and were not
    // fenced (nor counted): a test that relies on the counts checks this is 0.
    static int Missed();
};

}  // namespace sessionlink::testing
