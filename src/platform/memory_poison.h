#pragma once

#include <cstddef>

// Under AddressSanitizer, memory the library keeps for reuse (a released
// packet in its pool) is marked off limits until it is handed out again, so
// that a use after release is reported as it would be after a free. Nothing
// elsewhere.
#if defined(__SANITIZE_ADDRESS__)
#define SESSIONLINK_POISON_KEPT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SESSIONLINK_POISON_KEPT 1
#endif
#endif

#ifdef SESSIONLINK_POISON_KEPT
#include <sanitizer/asan_interface.h>
#endif

namespace sessionlink::platform {

inline void PoisonKept(const void* p, std::size_t n) {
#ifdef SESSIONLINK_POISON_KEPT
    __asan_poison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
}

inline void UnpoisonKept(const void* p, std::size_t n) {
#ifdef SESSIONLINK_POISON_KEPT
    __asan_unpoison_memory_region(p, n);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace sessionlink::platform
