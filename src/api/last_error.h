#pragma once

#include "api/handle_base.h"
#include "platform/status.h"
#include "sessionlink/sessionlink.h"

namespace sessionlink {

// The thread's last-error code that every exported function sets on its way
// out (SessionLinkGetLastError reads it): SESSIONLINK_OK on success, the
// reason on a failure default. A failure also sets the Win32 last error.
void SetLastErrorCode(int code);
int LastErrorCode();

// The code for what the platform layer said of a named object, as the call
// that refused returned it up to the export; `otherwise` when it said
// nothing (kOk) or nothing more precise fits.
int CodeForStatus(platform::Status status, int otherwise);

// Sets `code` and hands `result` back, for `return Fail(code, false);`.
template <typename Result>
Result Fail(int code, Result result) {
    SetLastErrorCode(code);
    return result;
}

// Clears the code and hands `result` back.
template <typename Result>
Result Succeed(Result result) {
    SetLastErrorCode(SESSIONLINK_OK);
    return result;
}

// The code for a handle that a family's check refused: one that is not live
// (null, destroyed, never given out), or a live one of another family.
inline int RefusedHandle(const void* handle) {
    return HandleBase::FromHandle(handle) == nullptr ? SESSIONLINK_E_HANDLE_NOT_LIVE
                                                     : SESSIONLINK_E_WRONG_FAMILY;
}

}  // namespace sessionlink
