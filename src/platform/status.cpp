/*
 * Turns the platform layer's result and kind enums into short fixed texts for people to read. The
 * argument's type picks the overload, which switches over its enum and returns a string literal,
 * so the caller never frees the text. The stream operators in status.h print through these
 * overloads.
 */
#include "platform/status.h"

#include "platform/liveness_probe.h"

namespace sessionlink::platform {

const char* ToString(Status status) {
    switch (status) {
        case Status::kOk:
            return "ok";
        case Status::kAlreadyExists:
            return "already exists";
        case Status::kNotFound:
            return "not found";
        case Status::kWrongKind:
            return "wrong kind";
        case Status::kInvalidName:
            return "invalid name";
        case Status::kInvalidArgument:
            return "invalid argument";
        case Status::kAccessDenied:
            return "access denied";
        case Status::kCorrupt:
            return "corrupt";
        case Status::kLimitReached:
            return "limit reached";
        case Status::kNoResources:
            return "no resources";
        case Status::kTimedOut:
            return "timed out";
        case Status::kNamespaceInvalid:
            return "namespace invalid";
        case Status::kFailed:
            return "failed";
    }
    // Reached only by a value outside the enumerators, such as a stray number cast to Status. With
    // no default in the switch, a compiler that warns of unhandled enumerators can point at a new
    // one.
    return "?";
}

// "timed out" and "failed" read the same as for Status, so the text alone does not tell which enum
// it came from.
const char* ToString(WaitResult result) {
    switch (result) {
        case WaitResult::kSignalled:
            return "signalled";
        case WaitResult::kAbandoned:
            return "abandoned";
        case WaitResult::kTimedOut:
            return "timed out";
        case WaitResult::kFailed:
            return "failed";
    }
    return "?";
}

const char* ToString(Liveness liveness) {
    switch (liveness) {
        case Liveness::kAlive:
            return "alive";
        case Liveness::kGone:
            return "gone";
        case Liveness::kCannotTell:
            return "cannot tell";
    }
    return "?";
}

const char* ToString(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::kSection:
            return "section";
        case ObjectKind::kMutex:
            return "mutex";
        case ObjectKind::kSemaphore:
            return "semaphore";
    }
    // ObjectKind starts at 1, so a zeroed kind ends here.
    return "?";
}

}  // namespace sessionlink::platform
