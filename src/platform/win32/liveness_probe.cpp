#include "platform/liveness_probe.h"

#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

Liveness ProbeLiveness(ObjectKind kind, const char* name) {
    if (win32::Unnamed(name) || win32::NameTooLong(name)) return Liveness::kGone;
    HANDLE h = Calls().openForProbe(static_cast<unsigned>(kind), name);
    if (h != nullptr) {
        CloseHandle(h);
        return Liveness::kAlive;
    }
    switch (GetLastError()) {
        // The system could not open a handle at all: nothing is known.
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_TOO_MANY_OPEN_FILES:
        case ERROR_COMMITMENT_LIMIT:
            return Liveness::kCannotTell;
        // Not found, another kind under the name (ERROR_INVALID_HANDLE),
        // a name the system refuses, another user's object.
        default:
            return Liveness::kGone;
    }
}

Liveness ProbeLiveness(ObjectKind kind, const char* name, LivenessLook& look) {
    // Nothing to keep: every probe opens the object by name.
    look.kept.reset();
    return ProbeLiveness(kind, name);
}

bool LookedAlive(const LivenessLook&) {
    return false;
}

}  // namespace sessionlink::platform
