#include "session/session.h"

#include <thread>

#include "platform/thread.h"

namespace sessionlink {

int32_t Session::Release() {
    int32_t left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

void Session::MarkRegistered(SessionManager* owner, const std::string& name) {
    sessionName = name;
    manager.store(owner, std::memory_order_release);
    registered.store(true, std::memory_order_release);
}

void Session::MarkUnregistered() {
    registered.store(false, std::memory_order_seq_cst);
    manager.store(nullptr, std::memory_order_seq_cst);
    // A post that read the manager before the stores above ends within the
    // manager's PostPacket, which takes outgoingLock only: never held long.
    for (uint32_t spins = 0; posts.load(std::memory_order_seq_cst) != 0; ++spins) {
        if (spins < 64)
            std::this_thread::yield();
        else
            platform::Thread::Sleep(1);
    }
    sessionName.clear();
}

}  // namespace sessionlink
