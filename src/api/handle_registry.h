#pragma once

#include <atomic>
#include <cstdint>

namespace sessionlink {

class HandleBase;

// The process-wide record of live handles. A handle is not an address but a
// token, (generation << kIndexBits) | index, naming one slot of a table that
// is never freed while the library is loaded, so that checking a handle reads
// only the table: a stale handle (its slot's generation has moved on), a
// pointer to something else or a small number (generation 0 is never given
// out) is refused without reading the memory it points to.
//
// Each slot keeps in one atomic word its generation, whether its object is
// retired (its destroy was called) and how many calls are using it (pins).
// A call pins the slot by compare-and-swap only while the generation matches
// and the object is not retired; retiring sets the bit; whoever takes the
// last pin off a retired object (or retires one that no call uses) frees it,
// through HandleBase::Free, and gives the slot back. An object is therefore
// never freed while a call of any thread uses it, and no call starts on it
// once its destroy began. Uncontended, a pin and its release are two atomic
// operations on the slot and two plain loads.
class HandleRegistry {
  public:
    static constexpr unsigned kIndexBits = 20;  // at most 2^20 live handles

    // Gives the object a slot; its token. Throws std::bad_alloc when the
    // table is full or cannot grow.
    static uintptr_t Add(HandleBase* object);
    // Gives the slot back when the object's destructor runs: the token is
    // never live again.
    static void Drop(uintptr_t token);
    // The object behind a token that is live now, without pinning it: for
    // code that knows the object lives (tests, the library's own handles).
    static HandleBase* Peek(uintptr_t token);

    // A call's hold on a live handle. Empty (false) when the token is not
    // live; otherwise the object is not freed before the pin goes.
    class Pin {
      public:
        explicit Pin(const void* handle);
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

        explicit operator bool() const { return object != nullptr; }
        HandleBase* Object() const { return object; }
        // Marks the object retired: no new pin succeeds. False when it was
        // retired already (another destroy came first). The object is freed
        // when the last pin goes, this one included.
        bool Retire();

      private:
        std::atomic<uint64_t>* state = nullptr;
        HandleBase* object = nullptr;
    };

    // Retires an object that no caller pins (its last reference went inside
    // the library): freed now when no call uses it, else by the last pin.
    // False when it was retired already.
    static bool Retire(uintptr_t token);
};

}  // namespace sessionlink
