#include <sys/mman.h>
#include <unistd.h>

#include "manager/fenced_pages.h"

// The mappings are made and changed with mmap itself, never with malloc: the
// sanitizers intercept mmap and munmap and reset their shadow of the range
// (AddressSanitizer: addressable; ThreadSanitizer: as if written by the
// calling thread), and they never see these blocks as heap memory, so no
// block of theirs reaches munmap nor one of these reaches free.

namespace sessionlink::testing {

namespace {

std::size_t Pages(std::size_t n) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

}  // namespace

void* FencedPages::Map(std::size_t n) {
    void* p = mmap(nullptr, Pages(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void FencedPages::Retire(void* p, std::size_t n) {
    // A fresh inaccessible mapping over the block drops its pages at once
    // (the Win32 decommit) and keeps the range taken, so that no later
    // mapping, and no heap growth, lands on it while the process lives.
    mmap(p, Pages(n), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

void FencedPages::Unmap(void* p, std::size_t n) {
    munmap(p, Pages(n));
}

}  // namespace sessionlink::testing
