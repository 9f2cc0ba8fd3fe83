#include "platform/fault_scope.h"

#include <atomic>

#include "platform/fault_table.h"

namespace sessionlink::platform {

namespace {

constexpr uint32_t kEveryCall = UINT32_MAX;

// Armed and changed only by the scopes, while no other thread makes a call
// at that point; atomic because the calls that read it may come from any
// thread while the scope lives.
struct Point {
    std::atomic<bool> armed{false};
    std::atomic<uint32_t> failCall{0};
    std::atomic<uint32_t> calls{0};
};

Point gPoints[kFaultPointCount];
int gScopes = 0;

Point& Of(FaultPoint point) {
    return gPoints[static_cast<int>(point)];
}

}  // namespace

namespace fault {

bool RefuseNow(FaultPoint point) {
    Point& p = Of(point);
    if (!p.armed.load(std::memory_order_relaxed)) return false;
    const uint32_t call = p.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint32_t failCall = p.failCall.load(std::memory_order_relaxed);
    return failCall == kEveryCall || call == failCall;
}

}  // namespace fault

FaultScope::FaultScope(FaultPoint point) : FaultScope(point, kEveryCall) {}

FaultScope::FaultScope(FaultPoint point, uint32_t failCall) : point(point) {
    Point& p = Of(point);
    p.calls.store(0, std::memory_order_relaxed);
    p.failCall.store(failCall, std::memory_order_relaxed);
    p.armed.store(true, std::memory_order_relaxed);
    if (gScopes++ == 0) fault::InstallTable();
}

FaultScope::~FaultScope() {
    Of(point).armed.store(false, std::memory_order_relaxed);
    if (--gScopes == 0) fault::RestoreTable();
}

uint32_t FaultScope::Calls() const {
    return Of(point).calls.load(std::memory_order_relaxed);
}

}  // namespace sessionlink::platform
