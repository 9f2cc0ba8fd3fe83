// The system calls of the posix backend whose failure paths tests reach by
// swapping entries (see platform/fault_scope.h); the backend makes them
// through Calls(), never directly.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

namespace sessionlink::platform::posix {

// Why an object's memory is being mapped, so that a test can refuse one
// step without the others.
enum class MapPurpose {
    kCreateSection,    // the header page of a section being made
    kCreateMutex,      // the page of a mutex being made
    kCreateSemaphore,  // the page of a semaphore being made
    kOpen,             // the header page of an existing object
    kProbe,            // the same, for the liveness probe's look
    kView,             // a view of a section's data
};

struct FaultableCalls {
    // mmap(2); `addr` is only given with MAP_FIXED, over memory the caller
    // has reserved.
    void* (*mapObject)(MapPurpose purpose, void* addr, size_t length, int prot, int flags, int fd,
                       off_t offset);
    int (*createThread)(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                        void* arg);
    int (*createEventFd)(unsigned int initial, int flags);
};

// The table in force; starts out pointing at the real calls.
FaultableCalls& Calls();
// The real calls, for tests that restore or wrap an entry.
const FaultableCalls& RealCalls();

}  // namespace sessionlink::platform::posix
