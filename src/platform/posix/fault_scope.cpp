// The posix backend's table swap for FaultScope: one refusing entry per
// call of the table serves every point.
#include <sys/mman.h>

#include <cerrno>

#include "platform/fault_table.h"
#include "platform/posix/posix_calls.h"

namespace sessionlink::platform::fault {

using posix::MapPurpose;

namespace {

// A value no case names falls to the last return and counts as an object open.
FaultPoint PointOf(MapPurpose purpose) {
    switch (purpose) {
        case MapPurpose::kCreateSection:
            return FaultPoint::kSectionCreate;
        case MapPurpose::kView:
            return FaultPoint::kSectionMap;
        case MapPurpose::kCreateMutex:
            return FaultPoint::kMutexCreate;
        case MapPurpose::kCreateSemaphore:
            return FaultPoint::kSemaphoreCreate;
        case MapPurpose::kOpen:
            return FaultPoint::kObjectOpen;
        case MapPurpose::kProbe:
            return FaultPoint::kProbe;
    }
    return FaultPoint::kObjectOpen;
}

void* MapOrRefuse(MapPurpose purpose, void* addr, size_t length, int prot, int flags, int fd,
                  off_t offset) {
    if (RefuseNow(PointOf(purpose))) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return posix::RealCalls().mapObject(purpose, addr, length, prot, flags, fd, offset);
}

int CreateOrRefuse(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                   void* arg) {
    // pthread_create returns its error number rather than setting errno, so the refusal is the
    // return value alone.
    if (RefuseNow(FaultPoint::kThreadStart)) return EAGAIN;
    return posix::RealCalls().createThread(thread, attr, entry, arg);
}

int EventFdOrRefuse(unsigned int initial, int flags) {
    if (RefuseNow(FaultPoint::kWakeEventCreate)) {
        errno = ENOMEM;
        return -1;
    }
    return posix::RealCalls().createEventFd(initial, flags);
}

}  // namespace

void InstallTable() {
    // Entries are matched by position to the table's fields. All go in whichever point is armed:
    // RefuseNow lets calls at unarmed points through uncounted.
    posix::Calls() = {&MapOrRefuse, &CreateOrRefuse, &EventFdOrRefuse};
}

void RestoreTable() {
    posix::Calls() = posix::RealCalls();
}

}  // namespace sessionlink::platform::fault
