// Makes use-after-free of one kind of object fault at once: while a
// FenceAllocations scope is active, every allocation of exactly the given size
// gets pages of its own, and deleting it decommits them (they are never
// reused), so any later access is an access violation instead of a silent
// read of stale memory. Every other allocation goes to malloc/free as usual.
#pragma once

#include <cstddef>

namespace sessionlink::testing {

class FenceAllocations {
  public:
    explicit FenceAllocations(std::size_t size);
    ~FenceAllocations();
    FenceAllocations(const FenceAllocations&) = delete;
    FenceAllocations& operator=(const FenceAllocations&) = delete;

    // Fenced objects deleted so far in this scope.
    static int Freed();
};

}  // namespace sessionlink::testing
