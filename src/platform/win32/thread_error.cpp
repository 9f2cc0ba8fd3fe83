#include "platform/thread_error.h"

#include "platform/win32/win32_calls.h"
#include "sessionlink/sessionlink.h"

namespace sessionlink::platform {

namespace {

DWORD Win32CodeFor(int code) {
    switch (code) {
        case SESSIONLINK_E_INVALID_ARGUMENT:
            return ERROR_INVALID_PARAMETER;
        case SESSIONLINK_E_NAME_INVALID:
            return ERROR_INVALID_NAME;
        case SESSIONLINK_E_HANDLE_NOT_LIVE:
        case SESSIONLINK_E_WRONG_FAMILY:
            return ERROR_INVALID_HANDLE;
        case SESSIONLINK_E_WRONG_THREAD:
            return ERROR_INVALID_THREAD_ID;
        case SESSIONLINK_E_NOT_STARTED:
            return ERROR_INVALID_STATE;
        case SESSIONLINK_E_ALREADY_STARTED:
            return ERROR_ALREADY_INITIALIZED;
        case SESSIONLINK_E_NAME_IN_USE:
            return ERROR_ALREADY_EXISTS;
        case SESSIONLINK_E_NO_SUCH_OBJECT:
            return ERROR_FILE_NOT_FOUND;
        case SESSIONLINK_E_ACCESS_DENIED:
            return ERROR_ACCESS_DENIED;
        case SESSIONLINK_E_RESOURCES:
            return ERROR_NO_SYSTEM_RESOURCES;
        case SESSIONLINK_E_CORRUPT:
            return ERROR_FILE_CORRUPT;
        case SESSIONLINK_E_TIMED_OUT:
            return ERROR_TIMEOUT;
        case SESSIONLINK_E_NOT_SUPPORTED:
            return ERROR_NOT_SUPPORTED;
        case SESSIONLINK_E_BUSY:
            return ERROR_BUSY;
        case SESSIONLINK_E_NAMESPACE_INVALID:
            return ERROR_PATH_NOT_FOUND;
        default:
            return ERROR_SUCCESS;  // no match: the system's own word stays
    }
}

}  // namespace

void PublishThreadError(int code) {
    const DWORD win32 = Win32CodeFor(code);
    // Storing ERROR_SUCCESS would wipe the error an earlier system call left on this thread.
    // SESSIONLINK_E_TIMED_OUT, for instance, stores ERROR_TIMEOUT, while an unlisted code leaves
    // the old value.
    if (win32 != ERROR_SUCCESS) ::SetLastError(win32);
}

}  // namespace sessionlink::platform
