#include <poll.h>

#include <algorithm>
#include <vector>

#include "sessionlink/sessionlink.h"
#include "support/message_pump.h"

namespace sessionlink::testing {

namespace {

struct Pumped {
    void* manager;
    // Its last SessionManagerDispatch ran (0 or more): it is started and
    // this is its owner thread, so its descriptor is worth waiting on. A
    // manager not started yet, or stopped, is only tried again.
    bool dispatching;
};

// The managers this thread owns and pumps; handlers run only on their owner
// thread, so each thread keeps its own list.
thread_local std::vector<Pumped> tManagers;

}  // namespace

void PumpManager(void* manager) {
    if (manager != nullptr) tManagers.push_back({manager, false});
}

void UnpumpManager(void* manager) {
    std::erase_if(tManagers, [&](const Pumped& p) { return p.manager == manager; });
}

void DispatchPending() {
    // A handler may make or destroy a manager of this thread: walk a copy,
    // and skip those gone meanwhile.
    const std::vector<Pumped> managers = tManagers;
    for (const Pumped& p : managers) {
        auto it = std::find_if(tManagers.begin(), tManagers.end(),
                               [&](const Pumped& q) { return q.manager == p.manager; });
        if (it == tManagers.end()) continue;
        const bool ran = SessionManagerDispatch(p.manager, 0) >= 0;
        // The handlers may have changed the list: look the entry up again.
        it = std::find_if(tManagers.begin(), tManagers.end(),
                          [&](const Pumped& q) { return q.manager == p.manager; });
        if (it != tManagers.end()) it->dispatching = ran;
    }
}

void AwaitPending(uint32_t ms) {
    std::vector<pollfd> fds;
    for (const Pumped& p : tManagers) {
        if (!p.dispatching) continue;
        const int fd = SessionManagerGetDispatchFd(p.manager);
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    // Without a descriptor (no manager dispatching) this is a plain sleep.
    poll(fds.data(), fds.size(), static_cast<int>(ms));
}

}  // namespace sessionlink::testing
