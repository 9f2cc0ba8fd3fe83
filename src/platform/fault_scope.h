#pragma once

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
};

// While one lives, the call at `point` fails in this process with
// kNoResources, as if the system had refused it, and makes nothing. Each
// backend swaps an entry of its table of system calls (FaultableCalls in
// platform/win32/win32_calls.h and platform/posix/posix_calls.h); the
// destructor puts the entry back.
// For tests only: not for use while other threads make such calls.
class FaultScope {
  public:
    explicit FaultScope(FaultPoint point);
    ~FaultScope();
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;

  private:
    FaultPoint point;
    [[maybe_unused]] void* saved;  // the entry swapped out, where a backend needs it
};

}  // namespace sessionlink::platform
