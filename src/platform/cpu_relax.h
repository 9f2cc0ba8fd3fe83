#pragma once

namespace sessionlink::platform {

// One pause of a busy wait: tells the core that this thread spins, so that a
// sibling hyperthread runs faster and the loop draws less power. No system
// call.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace sessionlink::platform
