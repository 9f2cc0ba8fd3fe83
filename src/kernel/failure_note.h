#pragma once

#include "kernel/object_result.h"
#include "platform/status.h"

namespace sessionlink {

// Why the last named-object call of this thread failed, as the platform
// layer said it: the code that folds a holder's result to bool for the
// library's own calls (the queue, the manager's Start, the shared region)
// notes it here on the way, so that the C boundary can tell its caller the
// reason without the status being threaded through every layer in between. Like errno: meaningful
// only right after a failure that the caller saw, and only on the thread that saw it. Never written
// on success (the packet path never touches it).
void NoteFailure(platform::Status status);
platform::Status LastFailure();
// Sets it back to kOk, before a call whose failure is to be explained.
void ClearFailure();
// A holder's result folded to bool, its Status noted when it failed.
inline bool Noted(const ObjectResult& result) {
    if (!result) NoteFailure(result.Why());
    return static_cast<bool>(result);
}

}  // namespace sessionlink
