#include "platform/liveness_probe.h"

#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

bool IsHeldByLiveProcess(ObjectKind kind, const char* name) {
    if (win32::Unnamed(name) || win32::NameTooLong(name)) return false;
    HANDLE h = nullptr;
    switch (kind) {
        case ObjectKind::kSection:
            h = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
            break;
        case ObjectKind::kMutex:
            h = OpenMutexA(SYNCHRONIZE, FALSE, name);
            break;
        case ObjectKind::kSemaphore:
            h = OpenSemaphoreA(SYNCHRONIZE, FALSE, name);
            break;
    }
    if (h == nullptr) return false;
    CloseHandle(h);
    return true;
}

}  // namespace sessionlink::platform
