/*
 * Gives each fenced block its own VirtualAlloc reservation, which outlasts the block's retirement.
 */
#include <windows.h>

#include "manager/fenced_pages.h"

namespace sessionlink::testing {

void* FencedPages::Map(std::size_t n) {
    return VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void FencedPages::Retire(void* p, std::size_t) {
    VirtualFree(p, 0, MEM_DECOMMIT);  // still reserved: never handed out again
}

void FencedPages::Unmap(void* p, std::size_t) {
    // MEM_RELEASE fails unless the size is 0 and p is the reservation's base.
    VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace sessionlink::testing
