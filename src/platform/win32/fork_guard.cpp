#include "platform/fork_guard.h"

namespace sessionlink::platform {

// Windows has no fork: a new process starts with none of this one's state.
bool AtFork(ForkOrder, ForkHandler, ForkHandler, ForkHandler) noexcept {
    return true;
}

ForkHandlers RecordedForkHandlers(ForkOrder) noexcept {
    return {};
}

}  // namespace sessionlink::platform
