#include "platform/fork_guard.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace sessionlink::platform {

namespace {

constexpr size_t kOrders = static_cast<size_t>(ForkOrder::kCount);
// Written by static initialisers only, so read without a lock at a fork.
constinit ForkHandlers gHandlers[kOrders] = {};
constinit std::atomic<bool> gInstalled{false};

void PrepareAll() {
    for (const ForkHandlers& h : gHandlers) {
        if (h.prepare != nullptr) h.prepare();
    }
}

void ParentAll() {
    for (size_t i = kOrders; i-- > 0;) {
        if (gHandlers[i].parent != nullptr) gHandlers[i].parent();
    }
}

void ChildAll() {
    for (size_t i = kOrders; i-- > 0;) {
        if (gHandlers[i].child != nullptr) gHandlers[i].child();
    }
}

}  // namespace

bool AtFork(ForkOrder order, ForkHandler prepare, ForkHandler parent, ForkHandler child) noexcept {
    gHandlers[static_cast<size_t>(order)] = ForkHandlers{prepare, parent, child};
    // One registration for all: the C library runs it in the order above,
    // whatever order the files' initialisers ran in. Unregistered by the C
    // library when the library is unloaded.
    if (!gInstalled.exchange(true)) pthread_atfork(&PrepareAll, &ParentAll, &ChildAll);
    return true;
}

ForkHandlers RecordedForkHandlers(ForkOrder order) noexcept {
    return gHandlers[static_cast<size_t>(order)];
}

}  // namespace sessionlink::platform
