#include "platform/fault_scope.h"

#include <sys/mman.h>

#include <cerrno>

#include "platform/posix/posix_calls.h"

namespace sessionlink::platform {

using posix::MapPurpose;

namespace {

// The points armed now; the table's entries refuse only those.
bool gArmed[6] = {};

bool Armed(FaultPoint p) {
    return gArmed[static_cast<int>(p)];
}

void* MapOrRefuse(MapPurpose purpose, size_t length, int prot, int flags, int fd, off_t offset) {
    bool refuse =
        (purpose == MapPurpose::kCreateSection && Armed(FaultPoint::kSectionCreate)) ||
        (purpose == MapPurpose::kView && Armed(FaultPoint::kSectionMap)) ||
        (purpose == MapPurpose::kCreateMutex && Armed(FaultPoint::kMutexCreate)) ||
        (purpose == MapPurpose::kCreateSemaphore && Armed(FaultPoint::kSemaphoreCreate)) ||
        (purpose == MapPurpose::kProbe && Armed(FaultPoint::kProbe));
    if (refuse) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return posix::RealCalls().mapObject(purpose, length, prot, flags, fd, offset);
}

int CreateOrRefuse(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                   void* arg) {
    if (Armed(FaultPoint::kThreadStart)) return EAGAIN;
    return posix::RealCalls().createThread(thread, attr, entry, arg);
}

}  // namespace

// One pair of refusing entries serves every point, so nothing is saved.
FaultScope::FaultScope(FaultPoint point) : point(point), saved(nullptr) {
    posix::FaultableCalls& calls = posix::Calls();
    gArmed[static_cast<int>(point)] = true;
    calls.mapObject = &MapOrRefuse;
    calls.createThread = &CreateOrRefuse;
}

FaultScope::~FaultScope() {
    gArmed[static_cast<int>(point)] = false;
    for (bool armed : gArmed) {
        if (armed) return;
    }
    posix::Calls() = posix::RealCalls();
}

}  // namespace sessionlink::platform
