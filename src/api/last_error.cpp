#include "api/last_error.h"

#include "platform/thread_error.h"

namespace sessionlink {

namespace {

// Constant-initialised, so that reading it costs a plain thread-local load.
thread_local int lastError = SESSIONLINK_OK;

}  // namespace

void SetLastErrorCode(int code) {
    lastError = code;
    // Success is stored but not published, so it leaves the thread error published by an earlier
    // failure as it was.
    if (code != SESSIONLINK_OK) platform::PublishThreadError(code);
}

int LastErrorCode() {
    return lastError;
}

int CodeForStatus(platform::Status status, int otherwise) {
    using platform::Status;
    switch (status) {
        case Status::kInvalidName:
            return SESSIONLINK_E_NAME_INVALID;
        case Status::kInvalidArgument:
            return SESSIONLINK_E_INVALID_ARGUMENT;
        case Status::kAlreadyExists:
        case Status::kWrongKind:
            return SESSIONLINK_E_NAME_IN_USE;
        case Status::kNotFound:
            return SESSIONLINK_E_NO_SUCH_OBJECT;
        case Status::kAccessDenied:
            return SESSIONLINK_E_ACCESS_DENIED;
        case Status::kCorrupt:
            return SESSIONLINK_E_CORRUPT;
        case Status::kLimitReached:
        case Status::kNoResources:
            return SESSIONLINK_E_RESOURCES;
        case Status::kTimedOut:
            return SESSIONLINK_E_TIMED_OUT;
        case Status::kNamespaceInvalid:
            return SESSIONLINK_E_NAMESPACE_INVALID;
        case Status::kFailed:
            return SESSIONLINK_E_SYSTEM;
        case Status::kOk:
            break;
    }
    return otherwise;
}

}  // namespace sessionlink
