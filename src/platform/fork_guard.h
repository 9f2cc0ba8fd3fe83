#pragma once

namespace sessionlink::platform {

// Process-wide state kept right across fork() (posix; Windows has no fork,
// and there AtFork records nothing).
//
// A child has only the thread that forked; whatever the parent's other
// threads held at that moment it inherits as they left it. So each owner of
// a process-wide lock registers three handlers:
//   prepare  in the parent, on the forking thread, before the copy: takes the
//            lock, so that no other thread is half-way through what it
//            guards when the process is copied;
//   parent   in the parent after the fork: lets it go;
//   child    in the child: lets it go (or makes it anew), and corrects what
//            the vanished threads left behind: counts of users or of calls
//            in progress that no thread of the child will ever take back.
// A handler never waits for anything but its own lock, and never calls a
// program's code.
//
// Lock order: prepare handlers run in the order of ForkOrder, parent and
// child ones in reverse. A thread that holds one of these locks never waits
// for one that comes earlier in the list. The holder keeper's request lock
// (posix/holder_keeper.cpp, which registers its own handlers when it first
// starts, and so has its prepare run before these) is never asked for while
// one of these is held.
enum class ForkOrder {
    kProbeCache,       // the liveness probe's cache: destroys looks under it
    kNamespaceDirs,    // the directories the process opened
    kStuckGates,       // object files whose gate stayed taken
    kHandleTable,      // the handle registry's slot allocation
    kCreatorRegistry,  // session creators by name
    kPacketPool,       // released packets kept for reuse, and its users
    kLogSink,          // the log sink, and its calls in progress
    kCount,
};

using ForkHandler = void (*)();

// Records the handlers of one lock (any may be null). Called from a static
// initialiser of the file that owns the lock, once per order: the library's
// load runs them all before any thread of the program can take the locks.
// Returns true, so that the call can initialise a constant.
bool AtFork(ForkOrder order, ForkHandler prepare, ForkHandler parent, ForkHandler child) noexcept;

struct ForkHandlers {
    ForkHandler prepare = nullptr;
    ForkHandler parent = nullptr;
    ForkHandler child = nullptr;
};

// What AtFork recorded for order (all null: nothing, and always on
// Windows). For tests, which hold one lock through its own prepare and
// parent handlers while another thread forks.
ForkHandlers RecordedForkHandlers(ForkOrder order) noexcept;

}  // namespace sessionlink::platform
