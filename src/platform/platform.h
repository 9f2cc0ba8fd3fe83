// The platform layer: the one door from the library to the operating system.
//
// This header and the ones it includes are the contract. Each primitive is
// stated here once, with exactly the behaviour the library relies on; the
// backends meet it:
//   win32/  with the Win32 calls (kernel objects, file mappings, threads);
//   posix/  with Linux calls, giving named objects Windows' semantics.
// One contract suite (tests/platform) runs against both with the same
// expectations: under Wine for win32 and natively for posix. Nothing outside
// src/platform tests which backend it runs on.
//
// Common rules
// - Names are narrow, NUL-terminated byte strings, compared byte by byte
//   (case-sensitive), of at most kMaxNameLength bytes; a longer one is
//   refused with kInvalidName before anything is made. Any byte but NUL may
//   appear. The one platform-defined byte is the backslash: Windows reads
//   "Local\" and "Global\" as namespace prefixes and refuses other uses,
//   while posix treats it as an ordinary byte. A null or empty name makes an
//   unnamed object, reachable only through the handle that made it.
// - Sections, mutexes and semaphores share one namespace: the kind of an
//   object is part of its identity. Making or opening a name held by another
//   kind fails with kWrongKind and leaves that object untouched.
// - Lifetime: a named object exists under its name while any process holds
//   a handle to it. The end of a process, however it ends, lets go of
//   everything it held. Once the last handle is gone the name is free: a
//   later Open reports kNotFound and a later Create makes a fresh object
//   with the initial state it asks for. No Create or Open ever sees an
//   object whose holders have all gone. A section's view keeps the memory it
//   maps, not the name (Windows removes a name with its last handle, views
//   or not).
// - Handles are movable owning types: destroying or Close()-ing one lets go
//   of what it holds; a moved-from handle holds nothing. A handle is used by
//   one thread at a time unless its class says otherwise; the object behind
//   it is shared by every thread and process that holds it.
// - fork() (posix): a child's inherited handles are the parent's. The child
//   may use them while the parent holds the object, and may close them,
//   which never ends the parent's hold; they do not keep the object alive
//   once the parent has let go. To hold an object for itself a child opens
//   it by name.
// - Opening, making and closing a named object never wait unboundedly on
//   another process: an Open or Create that cannot get on with it in time
//   (posix: another process keeps the object's file mid-transition) fails
//   with kTimedOut, and a Close lets go of its own handle regardless.
// - Waits take a time-out in milliseconds: 0 tests and returns at once,
//   kInfinite waits without end, anything else waits at most that long.
// - Nothing here throws, except std::bad_alloc where a call allocates.
#pragma once

#include "platform/critical_section.h"
#include "platform/fault_scope.h"
#include "platform/fork_guard.h"
#include "platform/liveness_probe.h"
#include "platform/mutex.h"
#include "platform/owner_wake.h"
#include "platform/section.h"
#include "platform/section_view.h"
#include "platform/semaphore.h"
#include "platform/status.h"
#include "platform/thread.h"
#include "platform/wake_event.h"
