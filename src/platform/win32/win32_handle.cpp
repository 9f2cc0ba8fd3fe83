/*
 * Maps raw Win32 error codes and wait results onto the backend's own result types, so that callers
 * need not know the system's values. Anything unlisted in either switch comes out as kFailed.
 */
#include "platform/win32/win32_handle.h"

namespace sessionlink::platform::win32 {

// Callers must fetch the error before another system call can overwrite it. ERROR_SUCCESS is not
// listed and also gives kFailed.
Status StatusFromError(DWORD error) {
    switch (error) {
        case ERROR_ALREADY_EXISTS:
            return Status::kAlreadyExists;
        case ERROR_FILE_NOT_FOUND:
            return Status::kNotFound;
        // Windows' answer when the name is held by an object of another kind.
        case ERROR_INVALID_HANDLE:
            return Status::kWrongKind;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_PATH_NOT_FOUND:
            return Status::kInvalidName;
        case ERROR_INVALID_PARAMETER:
            return Status::kInvalidArgument;
        case ERROR_ACCESS_DENIED:
            return Status::kAccessDenied;
        case ERROR_TOO_MANY_POSTS:
            return Status::kLimitReached;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_COMMITMENT_LIMIT:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_TOO_MANY_OPEN_FILES:
            return Status::kNoResources;
        default:
            return Status::kFailed;
    }
}

// Fits waits on a single object: in a wait on several, the second one's WAIT_OBJECT_0 + 1 would
// read as kFailed.
WaitResult WaitResultFrom(DWORD result) {
    switch (result) {
        case WAIT_OBJECT_0:
            return WaitResult::kSignalled;
        // Arises for a mutex whose owning thread ended without releasing it; the waiter owns it
        // now.
        case WAIT_ABANDONED:
            return WaitResult::kAbandoned;
        case WAIT_TIMEOUT:
            return WaitResult::kTimedOut;
        default:
            return WaitResult::kFailed;
    }
}

}  // namespace sessionlink::platform::win32
