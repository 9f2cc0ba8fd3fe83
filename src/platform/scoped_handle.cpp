#include "platform/scoped_handle.h"

namespace sessionlink {

HANDLE ScopedHandle::Release() {
    HANDLE released = handle;
    handle = nullptr;
    return released;
}

void ScopedHandle::Reset(HANDLE replacement) {
    if (replacement == INVALID_HANDLE_VALUE) replacement = nullptr;
    // Closing a handle the type already holds as its replacement would leave
    // it holding a closed one.
    if (replacement == handle) return;
    if (handle != nullptr) CloseHandle(handle);
    handle = replacement;
}

}  // namespace sessionlink
