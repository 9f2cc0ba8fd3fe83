#include <malloc.h>

#include "support/process_memory.h"

// Defined by the sanitizer runtimes (ASan, TSan), which replace malloc: the
// C library's figures then see none of the program's blocks.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace sessionlink::testing {

size_t PrivateMemoryBytes() {
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace sessionlink::testing
