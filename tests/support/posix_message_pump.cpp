#include <poll.h>

#include <algorithm>
#include <vector>

#include "sessionlink/sessionlink.h"
#include "support/message_pump.h"

namespace sessionlink::testing {

namespace {

// The managers this thread owns and pumps; handlers run only on their owner
// thread, so each thread keeps its own list.
thread_local std::vector<void*> tManagers;

}  // namespace

void PumpManager(void* manager) {
    if (manager != nullptr) tManagers.push_back(manager);
}

void UnpumpManager(void* manager) {
    tManagers.erase(std::remove(tManagers.begin(), tManagers.end(), manager), tManagers.end());
}

void DispatchPending() {
    // A handler may make or destroy a manager of this thread: walk a copy.
    const std::vector<void*> managers = tManagers;
    for (void* m : managers) {
        if (std::find(tManagers.begin(), tManagers.end(), m) == tManagers.end()) continue;
        // -1 for a manager that is not started (yet, or any more): nothing
        // to run.
        SessionManagerDispatch(m, 0);
    }
}

void AwaitPending(uint32_t ms) {
    std::vector<pollfd> fds;
    for (void* m : tManagers) {
        const int fd = SessionManagerGetDispatchFd(m);
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    // Without a descriptor (no started manager) this is a plain sleep.
    poll(fds.data(), fds.size(), static_cast<int>(ms));
}

}  // namespace sessionlink::testing
