// Win32 pieces the backend's files share: the owning HANDLE type and the
// translation of the system's error codes into the contract's results.
#pragma once

#include <cstring>

#include "platform/status.h"
#include "platform/unique_handle.h"
#include "platform/win32/win32_calls.h"

namespace sessionlink::platform::win32 {

struct HandleTraits {
    using Native = HANDLE;
    static HANDLE Invalid() { return nullptr; }
    static bool Valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) { CloseHandle(h); }
};
using OwnedHandle = UniqueHandle<HandleTraits>;

// GetLastError() after a failed call, as a contract result.
Status StatusFromError(DWORD error);

// Names the backend refuses before asking the system: too long for every
// kind (Wine takes a 260-byte name for some calls but not their Open).
inline bool NameTooLong(const char* name) {
    return name != nullptr && std::strlen(name) > kMaxNameLength;
}
// A null or empty name: Windows then makes an unnamed object.
inline bool Unnamed(const char* name) {
    return name == nullptr || name[0] == '\0';
}

// A wait's result word, as a contract result.
WaitResult WaitResultFrom(DWORD result);

}  // namespace sessionlink::platform::win32
