// The system's own per-thread error word, set beside the library's code.
#pragma once

namespace sessionlink::platform {

// Sets the thread's system last error to the Win32 code matching a
// SESSIONLINK_E_* code, where one exists (GetLastError() then tells the same
// reason); leaves it alone for SESSIONLINK_OK and for codes without a match.
// Does nothing on posix: errno is not the library's to set.
void PublishThreadError(int code);

}  // namespace sessionlink::platform
