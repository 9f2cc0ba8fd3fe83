// Rare events the library reports to a program that asked for them (the
// public header's log handler): a destination found gone, a queue reset, a
// lock wait that timed out, a cap reached, a stale object reclaimed. Portable:
// no system header, one source for every backend.
#pragma once

namespace sessionlink::platform {

// Levels and events as the public header numbers them (SESSIONLINK_LOG_*,
// SESSIONLINK_EVENT_*).
enum LogLevel : int { kLogError = 1, kLogWarning = 2, kLogInfo = 3 };
enum LogEvent : int {
    kEventDestGone = 1,
    kEventQueueReset = 2,
    kEventLockTimedOut = 3,
    kEventCapReached = 4,
    kEventStaleReclaimed = 5,
    kEventNoHandler = 6,
};

// The sink gets back the two pointers it was set with.
using LogSink = void (*)(void* handler, void* userData, int level, int event, const char* text);

// Sets the process's sink (null: none), which is given the events of level
// maxLevel and below. Returns once no call of the sink it replaces (or of an
// earlier one) is in progress on another thread, so that the caller may free
// what that sink used; calls begun after the swap are not waited for. Called
// from inside a sink call, it does not wait for that call, nor for a sink
// call on another thread while that call is inside a setter (two sinks that
// each set the sink would wait for each other); called outside sink calls,
// it waits for every call of an older sink.
void SetLogSink(LogSink sink, void* handler, void* userData, int maxLevel);

// Formats the text (at most 511 bytes are kept) and hands the event to the
// sink, if one wants that level. Never allocates; takes a lock of its own only
// while it reads the sink and when the sink's call ends, none of the
// caller's. The sink is called with no lock of this layer held. An event met
// inside a sink call on the same thread is dropped (a sink that calls the
// library must not recurse).
void Log(int level, int event, const char* format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

}  // namespace sessionlink::platform
