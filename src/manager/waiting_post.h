#pragma once

#include "sessionlink/sessionlink.h"

namespace sessionlink {

class SessionManager;

// A post that waits until its record is in the destination's ring, on the
// caller's own thread: it tries the write (SessionManager::TryPostRecord),
// and while the ring has no room, the destination's mutex is not free or
// packets posted before it are still on their way, it waits a little and
// tries again, until the deadline. Nothing else waits for it: the send
// worker, other posters and other destinations go on as before, and a Stop
// on any thread ends the wait within a try.
//
// What tells the waiter that room has come is the ring itself: a reader of
// any build drains its ring and lets go of its mutex, and signals nothing a
// writer could wait on, so the waiter looks again. Its first looks follow
// at once (yielding the processor between them: a reader that drains frees
// room within microseconds), then every millisecond (on Windows, every tick
// of the system clock, about 15.6 ms unless a program raised its
// resolution). A wait thus costs a look per millisecond while it lasts.
//
// The deadline is relative and on a clock that only goes forward; a
// negative time-out has none (a Stop still ends the wait).
enum class WaitedPost {
    kWritten,
    kTimedOut,    // the deadline passed with no room in the ring
    kBusy,        // the deadline passed with the destination's mutex held
    kGone,        // no manager runs under the destination's name
    kTooLarge,    // no ring of the destination's size holds the record
    kCannotTell,  // the liveness probe could not look (out of descriptors)
    kStopped,     // the manager is not started, or Stop came
};
WaitedPost PostWaitingForRoom(SessionManager& manager, const tagSharePacketData& data,
                              int timeoutMs);

}  // namespace sessionlink
