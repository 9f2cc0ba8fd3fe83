#pragma once

#include <cstdint>

namespace sessionlink {

// The family an exported handle belongs to. The values are arbitrary but
// distinct, so that a handle of one family passed to another family's function
// is recognised instead of being reinterpreted.
enum class HandleFamily : uint32_t {
    kShareMemory = 0x4D454D53u,     // "SMEM"
    kSessionManager = 0x52474D53u,  // "SMGR"
    kSession = 0x53534553u,         // "SESS"
};

// The common base of every object a caller holds through a handle. A handle
// is always the address of this base, so one exported entry point can destroy
// any destroyable object through Destroy(), and every function can check the
// family of what it was given before it converts the handle back.
class HandleBase {
  public:
    HandleBase(const HandleBase&) = delete;
    HandleBase& operator=(const HandleBase&) = delete;

    HandleFamily Family() const { return family; }
    // What the shared destroy entry point does with a handle of this family.
    virtual void Destroy() = 0;

    void* ToHandle() { return this; }
    static HandleBase* FromHandle(void* handle) { return static_cast<HandleBase*>(handle); }

  protected:
    explicit HandleBase(HandleFamily family) : family(family) {}
    virtual ~HandleBase() = default;

  private:
    const HandleFamily family;
};

// A library object as the C boundary hands it out: the object itself, with the
// handle base in front. The library's own code keeps working with Object; only
// the boundary knows the handle.
template <typename Object, HandleFamily F>
class Exported final : public HandleBase, public Object {
  public:
    static constexpr HandleFamily kFamily = F;

    Exported() : HandleBase(F) {}
    void Destroy() override;

    // The object behind a handle of this family; null for a null handle or
    // a handle of another family.
    static Exported* From(void* handle) {
        if (handle == nullptr) return nullptr;
        HandleBase* base = FromHandle(handle);
        return base->Family() == F ? static_cast<Exported*>(base) : nullptr;
    }
    // The handle of an object that the boundary made as an Exported.
    static void* HandleOf(Object* object) {
        return object == nullptr ? nullptr : static_cast<Exported*>(object)->ToHandle();
    }
};

}  // namespace sessionlink
