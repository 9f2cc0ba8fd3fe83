#pragma once

#include <cstdint>

namespace sessionlink::platform {

// The points where tests make the system refuse, so that failure paths run
// rather than being assumed.
enum class FaultPoint {
    kSectionCreate,    // Section::Create (named or not)
    kSectionMap,       // Section::Map
    kMutexCreate,      // Mutex::Create
    kSemaphoreCreate,  // Semaphore::Create
    kThreadStart,      // Thread::Start
    kProbe,            // the liveness probe's look at a name it has no
                       // answer for yet: it answers Liveness::kCannotTell
    kObjectOpen,       // Section::Open, Mutex::Open, Semaphore::Open
    kWakeEventCreate,  // WakeEvent::Create
    kWindowCreate,     // the manager's message window (Windows only; elsewhere never called)
};
inline constexpr int kFaultPointCount = 9;

// While one lives, the calls at `point` fail in this process with
// kNoResources, as if the system had refused them, and make nothing: every
// call, or only the failCall-th one made after the scope began (1 for the
// first; 0 fails none and only counts). Each backend swaps the entries of its
// table of system calls (FaultableCalls in platform/win32/win32_calls.h and
// platform/posix/posix_calls.h) for ones that count and refuse; the last scope
// to end puts the table back.
// For tests only: the table is swapped while no other thread makes such
// calls; while it is swapped, any thread may make them (the counts are
// atomic), so a scope can span a whole exchange between managers. One scope
// per point at a time.
class FaultScope {
  public:
    explicit FaultScope(FaultPoint point);
    FaultScope(FaultPoint point, uint32_t failCall);
    ~FaultScope();
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;

    // The calls made at `point` since the scope began, the refused ones too.
    uint32_t Calls() const;

  private:
    FaultPoint point;
};

}  // namespace sessionlink::platform
