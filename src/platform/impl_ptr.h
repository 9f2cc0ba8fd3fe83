// The pointer through which a platform handle holds its backend's state, a
// struct Impl that only the backend's source defines. It carries its own
// deleter, made by MakeImpl where Impl is complete, so a handle's
// constructor, moves and destructor need no Impl: they are defaulted once,
// in the handle's contract header, for both backends.
#pragma once

#include <memory>
#include <utility>

namespace sessionlink::platform {

template <typename Impl>
struct ImplDeleter {
    void (*destroy)(Impl*) = nullptr;
    void operator()(Impl* impl) const { destroy(impl); }
};

template <typename Impl>
using ImplPtr = std::unique_ptr<Impl, ImplDeleter<Impl>>;

// The one way an ImplPtr is made (a reset with a bare pointer would have no
// deleter).
template <typename Impl, typename... Args>
ImplPtr<Impl> MakeImpl(Args&&... args) {
    return ImplPtr<Impl>(new Impl(std::forward<Args>(args)...),
                         ImplDeleter<Impl>{[](Impl* impl) { delete impl; }});
}

}  // namespace sessionlink::platform
