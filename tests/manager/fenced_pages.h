// The pages behind the allocation fence, from the system itself rather than
// the heap: each fenced block is a mapping of its own, so that retiring it
// makes every later access fault at once and its address is never handed out
// again. The build picks the Win32 or the posix source.
#pragma once

#include <cstddef>

namespace sessionlink::testing {

class FencedPages {
  public:
    // Readable, writable pages of their own for n bytes; nullptr when the
    // system gives none.
    static void* Map(std::size_t n);
    // Makes a block from Map(n) inaccessible and keeps its addresses
    // reserved for the rest of the process, its memory returned.
    static void Retire(void* p, std::size_t n);
    // Gives back a block from Map(n) that was never handed out.
    static void Unmap(void* p, std::size_t n);
};

}  // namespace sessionlink::testing
