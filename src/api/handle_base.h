#pragma once

#include <atomic>
#include <cstdint>

#include "api/handle_registry.h"

namespace sessionlink {

// The family an exported handle belongs to. The values are arbitrary but
// distinct, so that a handle of one family passed to another family's function
// is recognised instead of being reinterpreted.
enum class HandleFamily : uint32_t {
    kShareMemory = 0x4D454D53u,     // "SMEM"
    kSessionManager = 0x52474D53u,  // "SMGR"
    kSession = 0x53534553u,         // "SESS"
};

// The common base of every object a caller holds through a handle. The handle
// is the object's token in the HandleRegistry, taken at construction and
// given back at destruction, so every exported function checks what it was
// given (live, and of its family) without reading memory the handle points
// to, and holds the object (a HandleRegistry::Pin) for the length of the call.
class HandleBase {
  public:
    HandleBase(const HandleBase&) = delete;
    HandleBase& operator=(const HandleBase&) = delete;

    HandleFamily Family() const { return family; }
    // Called once, when the object was retired and no call uses it any
    // more: frees it, or hands the freeing to its owner thread (a manager).
    virtual void Free() = 0;
    // Called by the destroy entry point right after it retired the object,
    // while it still pins it.
    virtual void Retiring() {}

    // The token as the caller sees it; never turned back into a pointer.
    void* ToHandle() const {
        return reinterpret_cast<void*>(token);  // NOLINT(performance-no-int-to-ptr)
    }
    uintptr_t Token() const { return token; }
    // The object behind a live handle, not pinned: for callers that know it
    // stays alive.
    static HandleBase* FromHandle(const void* handle) {
        return HandleRegistry::Peek(reinterpret_cast<uintptr_t>(handle));
    }
    // True the first time only: a session's caller gives up its reference
    // once, however often SessionDestroy is called.
    bool MarkDestroyCalled() { return !destroyCalled.exchange(true, std::memory_order_acq_rel); }

  protected:
    explicit HandleBase(HandleFamily family) : family(family), token(HandleRegistry::Add(this)) {}
    virtual ~HandleBase() { HandleRegistry::Drop(token); }

  private:
    const HandleFamily family;
    const uintptr_t token;
    std::atomic<bool> destroyCalled{false};
};

// A library object as the C boundary hands it out: the object itself, with the
// handle base in front. The library's own code keeps working with Object; only
// the boundary knows the handle.
template <typename Object, HandleFamily F>
class Exported final : public HandleBase, public Object {
  public:
    static constexpr HandleFamily kFamily = F;

    Exported() : HandleBase(F) {}
    void Free() override;
    void Retiring() override;

    // The object behind a live handle of this family, not pinned; null for
    // any other handle.
    static Exported* From(const void* handle) {
        HandleBase* base = FromHandle(handle);
        return base != nullptr && base->Family() == F ? static_cast<Exported*>(base) : nullptr;
    }
    // The handle of an object that the boundary made as an Exported.
    static void* HandleOf(Object* object) {
        return object == nullptr ? nullptr : static_cast<Exported*>(object)->ToHandle();
    }
};

// An exported function's hold on its handle argument: the object when the
// handle is live and of family E's, pinned until the scope ends; else null.
template <typename E>
class Pinned {
  public:
    explicit Pinned(const void* handle)
        : pin(handle),
          object(pin && pin.Object()->Family() == E::kFamily ? static_cast<E*>(pin.Object())
                                                             : nullptr) {}

    explicit operator bool() const { return object != nullptr; }
    E* Get() const { return object; }
    E* operator->() const { return object; }

  private:
    HandleRegistry::Pin pin;
    E* object;
};

}  // namespace sessionlink
