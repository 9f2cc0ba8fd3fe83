#include "platform/event_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/fork_guard.h"
#include "platform/thread.h"

namespace sessionlink::platform {

namespace {

struct SinkState {
    std::mutex lock;  // over the four fields below
    LogSink sink = nullptr;
    void* handler = nullptr;
    void* userData = nullptr;
    int maxLevel = 0;
    // Sink calls in progress, counted before the sink is read: a setter that
    // swapped it and then reads 0 knows no call of the old one can follow.
    std::atomic<int> calls{0};
    // The level wanted, readable without the lock: 0 while no sink is set, so
    // that an event nobody asked for costs one load.
    std::atomic<int> wanted{0};
};

SinkState& State() {
    static SinkState state;
    return state;
}

// Sink calls in progress on this thread.
thread_local int depth = 0;

// Held across fork(), so that the child's copy of the sink is whole. Sink
// calls in progress on the parent's other threads never end in the child: it
// counts only the forking thread's own (a fork from inside a sink), or a
// setter there would wait for them for ever.
void LockSinkForFork() {
    State().lock.lock();
}
void UnlockSinkAfterFork() {
    State().lock.unlock();
}
void ResetSinkInChild() {
    SinkState& s = State();
    s.calls.store(depth, std::memory_order_relaxed);
    s.lock.unlock();
}
[[maybe_unused]] const bool forkHandlersSet =
    AtFork(ForkOrder::kLogSink, &LockSinkForFork, &UnlockSinkAfterFork, &ResetSinkInChild);

}  // namespace

void SetLogSink(LogSink sink, void* handler, void* userData, int maxLevel) {
    SinkState& s = State();
    {
        std::lock_guard<std::mutex> held(s.lock);
        s.sink = sink;
        s.handler = handler;
        s.userData = userData;
        s.maxLevel = sink != nullptr ? maxLevel : 0;
        s.wanted.store(s.maxLevel, std::memory_order_relaxed);
    }
    // A caller inside a sink call waits for the others only.
    while (s.calls.load(std::memory_order_acquire) > depth) Thread::Sleep(1);
}

void Log(int level, int event, const char* format, ...) {
    SinkState& s = State();
    if (level > s.wanted.load(std::memory_order_relaxed) || depth > 0) return;
    // Formatted before the sink is looked at: someone asked for this level.
    char text[512];
    va_list args;
    va_start(args, format);
    // The analyzer of clang-tidy 14 does not see va_start initialise an
    // x86-64 va_list (an array type) and reports every use.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    (void)std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    s.calls.fetch_add(1, std::memory_order_acq_rel);
    LogSink sink = nullptr;
    void* handler = nullptr;
    void* userData = nullptr;
    {
        std::lock_guard<std::mutex> held(s.lock);
        if (level <= s.maxLevel) {
            sink = s.sink;
            handler = s.handler;
            userData = s.userData;
        }
    }
    if (sink != nullptr) {
        ++depth;
        try {
            sink(handler, userData, level, event, text);
        } catch (...) {
            // A handler's exception never unwinds through the worker that
            // met the event.
        }
        --depth;
    }
    s.calls.fetch_sub(1, std::memory_order_release);
}

}  // namespace sessionlink::platform
