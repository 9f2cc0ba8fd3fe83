// The replaced global operator new and delete of a test program, and what its
// tests control of them. A program that links tests/support/replaced_new.cpp
// (among its own sources: never in the support library, whose every program
// would get it) takes every form without an alignment from it, so that each
// block meets the delete that matches its new: a runtime that brings forms of
// its own (AddressSanitizer's tell operator new from malloc) never sees a
// block of ours. The aligned forms stay the runtime's, in pairs of their own.
// Blocks come from malloc and go back to free, unless a BlockSource takes
// them. A program through the shared library replaces the library's
// operator new too (it takes operator new from the process, as every C++
// shared library does); a DLL keeps its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sessionlink::testing {

// Every operator new of the process so far, failed or not, on any thread.
uint64_t AllocationsMade();

// Makes one chosen allocation fail: while an AllocationFault is armed, the
// nth allocation (operator new) made by the chosen thread throws
// std::bad_alloc, once. Tests run a code path with n = 1, 2, ... until the
// path completes without reaching an nth allocation, and so fail every
// allocation it makes, one at a time. Threads are named by the platform
// layer's id (platform::Thread::CurrentId, a worker's ThreadId), the same on
// both platforms.
class AllocationFault {
  public:
    AllocationFault(uint32_t thread, int nth);
    // Disarms; a fault that has not fired by then never will.
    ~AllocationFault();
    AllocationFault(const AllocationFault&) = delete;
    AllocationFault& operator=(const AllocationFault&) = delete;

    // Whether the nth allocation came and was failed.
    static bool Fired();
};

// Blocks a program keeps apart from the heap (the manager tests' allocation
// fence). Both are called for every allocation and delete of the process,
// on any thread, and must not allocate.
struct BlockSource {
    // A block of the program's own for n bytes, or nullptr for an ordinary
    // one from malloc.
    void* (*take)(std::size_t n);
    // True when p is one of its blocks, now given back; false sends p to free.
    bool (*giveBack)(void* p);
};

// Installs the source for the rest of the process (a block it gave may be
// deleted at any later time); the same source again changes nothing.
void UseBlockSource(const BlockSource& source);

}  // namespace sessionlink::testing
