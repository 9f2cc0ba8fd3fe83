#include "session/session.h"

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
    registered.store(false, std::memory_order_release);
    manager.store(nullptr, std::memory_order_release);
    sessionName.clear();
}

}  // namespace sessionlink
