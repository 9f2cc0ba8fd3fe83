#pragma once

#include "platform/posix/object_header.h"

namespace sessionlink::platform::posix {

// Holder marks that the kernel clears when the marking process dies, so that
// the liveness probe can tell "held by a live process" from shared memory
// alone.
//
// A mark is a robust futex: a slot in an object's header whose word holds a
// thread id and which sits on that thread's robust list. When the thread
// dies, however it dies, the kernel walks its list and replaces the id with
// FUTEX_OWNER_DIED. The thread that owns the marks is one keeper thread per
// process, made on first use, which lives until Stop and does nothing but
// set and clear marks on request: a mark then means "this process is
// alive", whichever thread opened or closes the handle.
//
// Marks are hints, never the truth about lifetime (that is the holder lock,
// see object_file.h): a set mark implies a live holder, but a holder may
// have no mark (all slots taken, no keeper thread, a forked child, after
// Stop, or this process holding more objects than one robust list can
// carry: the keeper keeps at most kMaxMarks, see holder_keeper.cpp).
class HolderKeeper {
  public:
    // Sets the slot's mark for this process; false when it could not (no
    // keeper thread, the slot is marked by a live process, or the keeper
    // carries as many marks as it may). The slot must be in a header page
    // mapped by ObjectFile::MapHeaderPage: the mark's list link is kept in
    // the private page before it, never in the slot.
    static bool Mark(HolderSlot* slot);
    // Clears a mark this process set. The slot's memory must stay mapped
    // until this returns.
    static void Unmark(HolderSlot* slot);
    // True when the slot is marked by a live process. No system call.
    static bool MarkedByLiveProcess(const HolderSlot& slot);
    // Clears every mark this process holds, ends and joins the keeper
    // thread and frees its state; from then on Mark fails and Unmark does
    // nothing. For the library's unload (and the process's exit), when the
    // keeper's code is about to go: objects still held keep their holder
    // lock and lose only their mark.
    static void Stop();
};

}  // namespace sessionlink::platform::posix
