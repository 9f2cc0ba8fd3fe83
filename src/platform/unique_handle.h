// A movable owner of one native handle (a Win32 HANDLE, a file descriptor),
// closed by its destructor. Traits give the native type, its "holds nothing"
// value, what counts as held, and how to close it:
//   struct Traits {
//       using Native = ...;
//       static Native Invalid();
//       static bool Valid(Native);
//       static void Close(Native);
//   };
#pragma once

#include <utility>

namespace sessionlink::platform {

template <typename Traits>
class UniqueHandle {
  public:
    using Native = typename Traits::Native;

    UniqueHandle() = default;
    explicit UniqueHandle(Native native) : native(native) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : native(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    bool Valid() const { return Traits::Valid(native); }
    Native Get() const { return native; }
    // Gives up ownership without closing.
    Native Release() { return std::exchange(native, Traits::Invalid()); }
    // Closes what is held (if anything) and takes `replacement`; the handle
    // already held, given again, stays open.
    void Reset(Native replacement = Traits::Invalid()) {
        if (replacement == native) return;
        Native old = std::exchange(native, replacement);
        if (Traits::Valid(old)) Traits::Close(old);
    }
    void Close() { Reset(); }

  private:
    Native native = Traits::Invalid();
};

}  // namespace sessionlink::platform
