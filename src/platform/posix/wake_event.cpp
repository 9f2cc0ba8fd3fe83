#include "platform/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/posix/posix_calls.h"
#include "platform/posix/unique_fd.h"

namespace sessionlink::platform {

// An eventfd whose counter is above 0 exactly while the event is set: it
// polls readable then, and one read takes the whole count (Clear).
struct WakeEvent::Impl {
    posix::UniqueFd fd;
};

Status WakeEvent::Create(WakeEvent& out) {
    out.Close();
    const int fd = posix::Calls().createEventFd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? Status::kNoResources
                                                                     : Status::kFailed;
    out.impl = MakeImpl<Impl>();
    out.impl->fd.Reset(fd);
    return Status::kOk;
}

void WakeEvent::Signal() {
    if (!impl) return;
    const uint64_t one = 1;
    // EAGAIN only at a counter near its maximum: the event is set already.
    while (write(impl->fd.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

uint64_t WakeEvent::Clear() {
    if (!impl) return 0;
    uint64_t count = 0;
    for (;;) {
        if (read(impl->fd.Get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count))
            return count;
        if (errno != EINTR) return 0;  // EAGAIN: not set
    }
}

WaitResult WakeEvent::Wait(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs != kInfinite) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{impl->fd.Get(), POLLIN, 0};
        const int r = poll(&p, 1, wait);
        if (r > 0) return WaitResult::kSignalled;
        if (r == 0) return WaitResult::kTimedOut;
        if (errno != EINTR) return WaitResult::kFailed;
    }
}

int WakeEvent::Fd() const {
    return impl ? impl->fd.Get() : -1;
}

}  // namespace sessionlink::platform
