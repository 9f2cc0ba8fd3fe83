#include "platform/event_log.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "platform/fork_guard.h"
#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink::platform {

namespace {

// A sink call in progress, on the stack of the thread making it, listed in
// SinkState::running from before the sink is read until after it returned.
struct RunningCall {
    // The sink's generation when it was read: the call is of the sink that
    // the setters up to and including that one installed.
    unsigned long long generation = 0;
    // Its thread is inside SetLogSink (the sink called it), where it waits
    // or will wait: no setter that is itself inside a sink call waits for
    // it meanwhile, or two sinks that each set the sink would wait for each
    // other.
    bool inSetter = false;
    RunningCall* prev = nullptr;
    RunningCall* next = nullptr;
};

struct SinkState {
    ThreadMutex lock;
    LogSink sink SL_GUARDED_BY(lock) = nullptr;
    void* handler SL_GUARDED_BY(lock) = nullptr;
    void* userData SL_GUARDED_BY(lock) = nullptr;
    int maxLevel SL_GUARDED_BY(lock) = 0;
    // One more for each setter: a call whose generation is below a setter's
    // read a sink that setter replaced (or one replaced before it).
    unsigned long long generation SL_GUARDED_BY(lock) = 0;
    // The calls in progress, each record on its caller's stack; a record's
    // links and inSetter are the list's, and so under the lock too.
    RunningCall* running SL_GUARDED_BY(lock) = nullptr;
    // Told when a call leaves `running` or becomes inSetter.
    std::condition_variable changed;
    // The level wanted, readable without the lock: 0 while no sink is set, so
    // that an event nobody asked for costs one load.
    std::atomic<int> wanted{0};
};

SinkState& State() {
    static SinkState state;
    return state;
}

// The sink call in progress on this thread, if any.
thread_local RunningCall* current = nullptr;

// Held across fork(), so that the child's copy of the sink is whole. Sink
// calls in progress on the parent's other threads never end in the child:
// their records (on those threads' stacks) leave the list, which keeps only
// the forking thread's own (a fork from inside a sink), or a setter there
// would wait for them for ever. The condition variable may hold the count
// of setters that waited on it in the parent: the child gets a new one (the
// old one is not destroyed, which would wait for those waiters).
void LockSinkForFork() SL_ACQUIRE(State().lock) {
    State().lock.Lock();
}
void UnlockSinkAfterFork() SL_RELEASE(State().lock) {
    State().lock.Unlock();
}
void ResetSinkInChild() SL_RELEASE(State().lock) {
    State().running = current;
    if (current != nullptr) current->prev = current->next = nullptr;
    new (&State().changed) std::condition_variable();
    State().lock.Unlock();
}

// Whether every call a setter of that generation waits for has ended (see
// SetLogSink).
bool OlderCallsEnded(const SinkState& s, const RunningCall* own, unsigned long long generation)
    SL_REQUIRES(s.lock) {
    for (const RunningCall* c = s.running; c != nullptr; c = c->next)
        if (c != own && (own == nullptr || !c->inSetter) && c->generation < generation)
            return false;
    return true;
}
[[maybe_unused]] const bool forkHandlersSet =
    AtFork(ForkOrder::kLogSink, &LockSinkForFork, &UnlockSinkAfterFork, &ResetSinkInChild);

}  // namespace

void SetLogSink(LogSink sink, void* handler, void* userData, int maxLevel) {
    SinkState& s = State();
    RunningCall* const own = current;
    ThreadMutexLock held(s.lock);
    s.sink = sink;
    s.handler = handler;
    s.userData = userData;
    s.maxLevel = sink != nullptr ? maxLevel : 0;
    s.wanted.store(s.maxLevel, std::memory_order_relaxed);
    const unsigned long long generation = ++s.generation;
    if (own != nullptr) {
        own->inSetter = true;
        s.changed.notify_all();
    }
    // Calls begun after the swap are of the new sink (or a later one) and are
    // not waited for, so a stream of them cannot hold the setter. The waits
    // form no cycle: a setter inside a sink call waits only for calls outside
    // any setter, which wait for nothing here; a setter outside sink calls
    // waits for every older call, but has no call of its own that anyone
    // could wait for.
    while (!OlderCallsEnded(s, own, generation)) held.Wait(s.changed);
    // Back in its sink call: from here on other setters wait for it again.
    if (own != nullptr) own->inSetter = false;
}

void Log(int level, int event, const char* format, ...) {
    SinkState& s = State();
    if (level > s.wanted.load(std::memory_order_relaxed) || current != nullptr) return;
    // Formatted before the sink is looked at: someone asked for this level.
    char text[512];
    va_list args;
    va_start(args, format);
    // The analyzer of clang-tidy 14 does not see va_start initialise an
    // x86-64 va_list (an array type) and reports every use.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    (void)std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogSink sink = nullptr;
    void* handler = nullptr;
    void* userData = nullptr;
    RunningCall call;
    {
        ThreadMutexLock held(s.lock);
        if (level > s.maxLevel) return;
        sink = s.sink;
        handler = s.handler;
        userData = s.userData;
        // Listed under the lock the sink was read with: a setter that swaps
        // it after this either finds the call listed or it has ended.
        call.generation = s.generation;
        call.next = s.running;
        if (s.running != nullptr) s.running->prev = &call;
        s.running = &call;
    }
    current = &call;
    try {
        sink(handler, userData, level, event, text);
    } catch (...) {
        // A handler's exception never unwinds through the worker that met
        // the event.
    }
    current = nullptr;
    {
        ThreadMutexLock held(s.lock);
        (call.prev != nullptr ? call.prev->next : s.running) = call.next;
        if (call.next != nullptr) call.next->prev = call.prev;
    }
    s.changed.notify_all();
}

}  // namespace sessionlink::platform
