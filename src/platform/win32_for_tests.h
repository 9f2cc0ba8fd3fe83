// <windows.h> and the win32 backend's fault-injection table, for the
// Windows-only tests. The library itself reaches the system only through the
// portable contract, platform/platform.h; the win32 backend implements it
// with exactly the calls below (its forwarders: platform/win32/win32_calls.h).
//
// What the library relies on, call by call (the posix backend meets the same
// through platform.h):
//
// CreateFileMappingA(INVALID_HANDLE_VALUE, 0, SEC_COMMIT|PAGE_READWRITE, 0, n, name)
//   Makes or opens a paging-file section of n bytes. When a section of that
//   name exists it returns a handle to it and GetLastError() reports
//   ERROR_ALREADY_EXISTS (183); the existing size is kept. Null on failure.
// OpenFileMappingA(FILE_MAP_READ|FILE_MAP_WRITE, FALSE, name)
//   Null when no section of that name exists.
// MapViewOfFile(h, FILE_MAP_READ|FILE_MAP_WRITE, 0, 0, 0)
//   Maps the whole section; all views of one section see the same bytes at
//   once. VirtualQuery on the view reports its real, page-rounded size.
// A named object (section, mutex, semaphore) lives while any process holds a
//   handle or a view of it; the name is free again after the last one goes,
//   including when a process ends without closing.
// CreateMutexA(0, FALSE, name)
//   Makes the mutex, or opens the existing one of that name. OpenMutexA fails
//   when none exists. A wait on a mutex whose owner ended without releasing it
//   returns WAIT_ABANDONED and the waiter owns it: we count that as taken.
//   Mutexes are recursive for their owning thread.
// CreateSemaphoreA(0, 0, 5, name)
//   Count starts at 0, maximum 5. ReleaseSemaphore at the maximum fails
//   (ERROR_TOO_MANY_POSTS) and leaves the count unchanged.
// WaitForSingleObject(h, ms)
//   WAIT_OBJECT_0, WAIT_ABANDONED (mutexes), WAIT_TIMEOUT or WAIT_FAILED.
// _beginthreadex
//   Returns 0 on failure; the handle must be closed by the caller.
// CreateWindowExW(..., HWND_MESSAGE, ...)
//   A message-only window owned by the calling thread; messages posted to it
//   from any thread are dispatched on that thread by its message loop
//   (PostMessageW), which PeekMessageW can look into by window and number,
//   and MsgWaitForMultipleObjects(QS_POSTMESSAGE) waits for.
#pragma once

#include "platform/win32/win32_calls.h"
