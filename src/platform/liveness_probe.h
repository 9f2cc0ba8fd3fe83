#pragma once

#include "platform/status.h"

namespace sessionlink::platform {

// True exactly when a named object of this kind exists under this name:
// some live process holds it (a handle or a view). The probe holds nothing
// afterwards and does not keep the object alive; an object of another kind
// under the name does not count. On Win32 it opens and closes the object;
// the posix backend answers the common case (the object is alive) from
// shared memory, without a system call.
bool IsHeldByLiveProcess(ObjectKind kind, const char* name);

}  // namespace sessionlink::platform
