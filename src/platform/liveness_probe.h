#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include "platform/status.h"

namespace sessionlink::platform {

// What the probe of a named object found.
enum class Liveness : uint8_t {
    kAlive,  // some live process holds an object of this kind under the name
    kGone,   // none does: no object under the name, or one of another kind
    // The probe could not look (out of descriptors, handles or memory):
    // the object may be alive or gone. Nothing is to be concluded from it;
    // asking again later may tell.
    kCannotTell,
};

const char* ToString(Liveness liveness);
inline std::ostream& operator<<(std::ostream& out, Liveness l) {
    return out << ToString(l);
}

// kAlive exactly when a named object of this kind exists under this name:
// some live process holds it (a handle or a view). The probe holds nothing
// afterwards and does not keep the object alive; an object of another kind
// under the name does not count, and an invalid name (null, empty, too
// long) is kGone. On Win32 it opens and closes the object; the posix
// backend answers the common case (the object is alive) from shared memory,
// without a system call, and no other process can make it wait (it takes no
// lock another process could keep).
Liveness ProbeLiveness(ObjectKind kind, const char* name);

// A look at one name's object that a caller keeps from one probe to the
// next, so that a probe repeated often for the same name (a post per
// packet) reads the object's shared state alone: no lookup by name. Empty
// until a probe with it finds the object alive, and on Win32 always.
struct LivenessLook {
    std::shared_ptr<void> kept;  // the backend's own; nothing is held by it
};
// ProbeLiveness, which also keeps in `look` what it looked at when the
// answer is kAlive (and empties it otherwise).
Liveness ProbeLiveness(ObjectKind kind, const char* name, LivenessLook& look);
// True when the kept look alone shows the object alive, as the probe's
// common case does (a live process's mark on it); false tells nothing, and
// the caller then probes by name. The kind is the one of the probe that
// kept it.
bool LookedAlive(const LivenessLook& look);

// ProbeLiveness's answer is kAlive.
inline bool IsHeldByLiveProcess(ObjectKind kind, const char* name) {
    return ProbeLiveness(kind, name) == Liveness::kAlive;
}

}  // namespace sessionlink::platform
