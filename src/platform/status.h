// Results shared by every primitive of the platform layer (see platform.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace sessionlink::platform {

// The outcome of making, opening or using a named object.
enum class Status : uint8_t {
    kOk,             // done; for Create: a new object was made
    kAlreadyExists,  // Create found a live object of that name and kind and
                     // opened it instead (its state is kept, the arguments
                     // that would have set it are ignored)
    kNotFound,       // Open: no live object of that name
    kWrongKind,      // an object of another kind holds the name
    kInvalidName,    // longer than kMaxNameLength, or empty where one is needed
    kInvalidArgument,
    kAccessDenied,      // the object or its namespace belongs to someone else or
                        // is not private to this user
    kCorrupt,           // a file under the name is not an object this layer made
    kLimitReached,      // a semaphore release at the maximum: nothing changed
    kNoResources,       // memory, handles or descriptors ran out
    kTimedOut,          // posix: another process kept the object's file in the
                        // middle of an open or close (its gate) past a bounded
                        // wait; nothing was made or opened. Never on Windows.
    kNamespaceInvalid,  // posix: the namespace directory's configured path
                        // names no directory the layer can use (not
                        // absolute, or its parent missing or not a
                        // directory); nothing was made. Never on Windows.
    kFailed,            // any other refusal of the system
};

// The outcome of a wait.
enum class WaitResult : uint8_t {
    kSignalled,  // a mutex taken, a semaphore decremented, a thread ended
    kAbandoned,  // mutexes only: taken, but its last owner ended holding it
    kTimedOut,
    kFailed,
};

// The three kinds of named object.
enum class ObjectKind : uint8_t { kSection = 1, kMutex = 2, kSemaphore = 3 };

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The longest object name, in bytes, with whatever suffix the library
// appends counted in: Windows' MAX_PATH (260) less the terminating NUL. Wine
// makes some kinds under a 260-byte name but opens none, so both backends
// refuse anything longer than this before asking the system.
inline constexpr size_t kMaxNameLength = 259;

const char* ToString(Status status);
const char* ToString(WaitResult result);
const char* ToString(ObjectKind kind);

inline std::ostream& operator<<(std::ostream& out, Status s) {
    return out << ToString(s);
}
inline std::ostream& operator<<(std::ostream& out, WaitResult r) {
    return out << ToString(r);
}
inline std::ostream& operator<<(std::ostream& out, ObjectKind k) {
    return out << ToString(k);
}

}  // namespace sessionlink::platform
