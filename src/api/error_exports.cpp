// The reasons of failures (the thread's last-error code and its text), and
// the library's version.
#include "api/last_error.h"
#include "sessionlink/sessionlink.h"

extern "C" {

// Not wrapped in GuardExport, whose catch paths would replace the very code being asked for.
int SESSIONLINK_CALL SessionLinkGetLastError(void) {
    return sessionlink::LastErrorCode();
}

const char* SESSIONLINK_CALL SessionLinkErrorString(int code) {
    switch (code) {
        case SESSIONLINK_OK:
            return "success";
        case SESSIONLINK_E_INVALID_ARGUMENT:
            return "invalid argument";
        case SESSIONLINK_E_NAME_INVALID:
            return "name invalid or too long";
        case SESSIONLINK_E_HANDLE_NOT_LIVE:
            return "handle not live";
        case SESSIONLINK_E_WRONG_FAMILY:
            return "handle of another family";
        case SESSIONLINK_E_WRONG_THREAD:
            return "wrong thread";
        case SESSIONLINK_E_NOT_STARTED:
            return "not started";
        case SESSIONLINK_E_ALREADY_STARTED:
            return "already started";
        case SESSIONLINK_E_NAME_IN_USE:
            return "name in use";
        case SESSIONLINK_E_NO_SUCH_OBJECT:
            return "no such object";
        case SESSIONLINK_E_ACCESS_DENIED:
            return "access denied";
        case SESSIONLINK_E_RESOURCES:
            return "resources exhausted";
        case SESSIONLINK_E_CORRUPT:
            return "corrupt shared memory";
        case SESSIONLINK_E_TIMED_OUT:
            return "timed out";
        case SESSIONLINK_E_NOT_SUPPORTED:
            return "not supported on this platform";
        case SESSIONLINK_E_SYSTEM:
            return "system error";
        case SESSIONLINK_E_BUSY:
            return "held by another process";
        case SESSIONLINK_E_NAMESPACE_INVALID:
            return "namespace directory unusable (SESSIONLINK_NAMESPACE_DIR not absolute, or its "
                   "parent missing)";
        default:
            return "unknown error";
    }
}

// The macro is expanded when the library is built, so a caller compiled against another header
// still gets the library's own version.
const char* SESSIONLINK_CALL SessionLinkGetVersion(void) {
    return SESSIONLINK_VERSION_STRING;
}

}  // extern "C"
