// How much memory this process has in use, for tests that bound what another
// process can make a manager hold. The build picks the implementation
// (win32_process_memory.cpp or posix_process_memory.cpp).
#pragma once

#include <cstddef>

namespace sessionlink::testing {

// The memory this process's allocations hold, in bytes: what a runaway list
// would grow; 0 when the system gives no figure. Windows: the commit charge
// (Wine fills PagefileUsage but not PrivateUsage). Natively: the bytes the
// allocator has handed out and not had back (the sanitizer's allocator when
// there is one, whose quarantine of freed blocks is left out, else the C
// library's).
size_t PrivateMemoryBytes();

}  // namespace sessionlink::testing
