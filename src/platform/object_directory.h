#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace sessionlink::platform {

// What tools see of this user's named objects: a listing, a read-only look
// into a live section, and (where objects can outlive their holders) the
// reclaim of dead ones. The library itself never needs these; the
// `sessionlink` command does.
//
// - List(out): every named object of this user, of the three kinds, with
//   whether a live process holds it. Reading only: it takes no lock of any
//   object, holds none, reclaims nothing and writes nothing, so a dead
//   object is listed as such (held false) rather than removed. posix: the
//   files of the namespace directory (see posix/namespace_dir.h); a missing
//   directory is an empty listing, files this layer did not make are left
//   out. Win32: the objects of the session's BaseNamedObjects directory;
//   every one listed is held, since Windows removes a name with its last
//   handle. kAccessDenied when the namespace is not private to this user.
//   posix lists every object that stays throughout the call (a directory
//   read does), Win32 may not: the system walks the directory by position,
//   and a name removed ahead of the walk moves every later one back by one,
//   so one walk skips objects while other processes remove theirs. List
//   walks again until a walk adds no name (at most four walks) and returns
//   every name seen, which still may miss one under heavy churn, or hold
//   one that has gone since: Find is the answer for a given name.
// - Find(name, kind, out): that one object, looked up by its name, reading
//   only (holds and takes nothing). kOk with out filled (held false: posix,
//   the file of a dead object); kNotFound when no object of that kind has
//   the name; kInvalidName; when it could not look (kNoResources,
//   kAccessDenied, kFailed) nothing is known of the object.
// - ReclaimDead(removed): frees now every object whose holders have all
//   gone, as the next process that touches the namespace would, and reports
//   those it removed; a live object is never touched. Win32 has none to
//   remove (removed stays empty).
// - MapReadOnly(name, view): maps the data of the live section of that name
//   read-only, without holding it: the name may go meanwhile, and the view
//   keeps the memory. kNotFound when no live section has the name; the
//   other failures of Find when it could not look.
class ObjectDirectory {
  public:
    struct Entry {
        std::string name;
        ObjectKind kind = ObjectKind::kSection;
        bool held = false;
        uint64_t size = 0;  // sections: the size asked for at creation; 0 if unknown
    };

    // A read-only mapping of a section's bytes. Movable, unmapped when
    // destroyed.
    class View {
      public:
        View() = default;
        ~View() { Close(); }
        View(View&& other) noexcept { *this = std::move(other); }
        View& operator=(View&& other) noexcept {
            if (this != &other) {
                Close();
                data = std::exchange(other.data, nullptr);
                size = std::exchange(other.size, 0);
                base = std::exchange(other.base, nullptr);
                mapped = std::exchange(other.mapped, 0);
            }
            return *this;
        }
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        const unsigned char* Data() const { return data; }
        // Bytes readable from Data(): bounded by what was really mapped.
        size_t Size() const { return size; }
        void Close();

      private:
        friend class ObjectDirectory;
        // The `bytes` readable from `at`, where they were mapped; unmapped
        // when closed.
        View(void* at, size_t bytes)
            : data(static_cast<const unsigned char*>(at)), size(bytes), base(at), mapped(bytes) {}
        const unsigned char* data = nullptr;
        size_t size = 0;
        void* base = nullptr;  // what to unmap
        size_t mapped = 0;
    };

    // Where the objects live, for messages: the namespace directory's path,
    // or the Windows object directory's.
    static std::string Location();
    static Status List(std::vector<Entry>& out);
    static Status Find(const char* name, ObjectKind kind, Entry& out);
    static Status ReclaimDead(std::vector<Entry>& removed);
    static Status MapReadOnly(const char* name, View& out);
};

}  // namespace sessionlink::platform
