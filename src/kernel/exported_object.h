#pragma once

namespace sessionlink {

// The common base of every object a caller holds through a destroyable handle
// (ShareMemory, SessionManager). A handle is always the address of this base,
// so one exported entry point can destroy any of them through Destroy(), and
// a handle converts back with two static_casts.
class ExportedObject {
  public:
    virtual ~ExportedObject() = default;
    // What the shared destroy entry point does with a handle.
    virtual void Destroy() { delete this; }

    static void* ToHandle(ExportedObject* object) { return object; }
    static ExportedObject* FromHandle(void* handle) { return static_cast<ExportedObject*>(handle); }
    // The object of a handle made by ToHandle from a T.
    template <typename T>
    static T* As(void* handle) {
        return static_cast<T*>(FromHandle(handle));
    }
};

}  // namespace sessionlink
