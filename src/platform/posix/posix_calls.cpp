/*
 * Calls() hands out a mutable copy of a constant table, so swapping its entries leaves RealCalls()
 * intact for restoring.
 */
#include "platform/posix/posix_calls.h"

#include <sys/eventfd.h>
#include <sys/mman.h>

namespace sessionlink::platform::posix {

namespace {

// The purpose is dropped here: mmap takes none, only a replacement entry can use it.
void* MapObject(MapPurpose, void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(addr, length, prot, flags, fd, offset);
}

const FaultableCalls kRealCalls = {&MapObject, &pthread_create, &eventfd};

}  // namespace

FaultableCalls& Calls() {
    static FaultableCalls calls = kRealCalls;
    return calls;
}

const FaultableCalls& RealCalls() {
    return kRealCalls;
}

}  // namespace sessionlink::platform::posix
