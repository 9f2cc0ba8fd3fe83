#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/namespace_dir.h"
#include "platform/posix/object_header.h"
#include "platform/posix/posix_calls.h"
#include "platform/status.h"

namespace sessionlink::platform::posix {

// One holder of a named (or unnamed) object: an open file description of
// the object's file in the namespace directory, its header page mapped, and
// the holder lock. One handle owns it. A section's views map the file but
// do not hold the object: as on Windows, the name goes with the last
// handle, and the views keep only the memory (the mapping keeps the inode).
//
// Lifetime protocol. Two byte-range locks of the open-file-description kind
// (F_OFD_SETLK), which the kernel drops when the description is released,
// however the process ends:
// - holder lock: a shared lock on byte 1, held by every holder for as long
//   as it holds the object. "Someone holds it" is exactly "an exclusive lock
//   on byte 1 would conflict".
// - gate: an exclusive lock on byte 0, held only for the few calls of a
//   transition (open, reclaim, close). Every holder test and every unlink
//   happens under the gate, so no two transitions of one file interleave.
// Create prepares the whole object in an unnamed file (O_TMPFILE: a process
// killed at any step leaves nothing behind), takes its holder lock and then
// links it under the name: the name never shows a half-made object, and
// linkat() fails when the name is taken, so two creators never both win.
// Open takes the gate, checks that the file is still linked (a reclaimer
// may have unlinked it between our open() and our lock), and then: when the
// holder lock is free, the object's holders have all gone, so it unlinks the
// file (reclaims it) and reports the name free; else it takes its own
// holder lock. Close takes the gate and, when it is the last holder
// (upgrading its shared lock to exclusive succeeds), retires and unlinks
// the file. An unlinked file never gains a holder, since Open refuses files
// with no link. So whatever the order of crashes, no Create or Open ever
// adopts an object without a live holder.
class ObjectFile {
  public:
    // Makes the object, or opens the live one of that name (kAlreadyExists).
    // `init` fills the kind's state in the fresh header before anyone can
    // see it. A null or empty name makes an unnamed object (memfd).
    using Init = bool (*)(ObjectHeader& header, const void* arg);
    static Status Create(ObjectKind kind, const char* name, uint64_t dataSize, Init init,
                         const void* arg, std::shared_ptr<ObjectFile>& out);
    static Status Open(ObjectKind kind, const char* name, std::shared_ptr<ObjectFile>& out);

    // The probe's slow path: a look at the live object under the name, of
    // whatever kind, which does not hold it (no holder lock, no mark); null
    // when there is none. Reclaims a dead one on the way.
    static std::shared_ptr<ObjectFile> Peek(const char* name);
    // Unlinks the file when its holders have all gone; leaves anything else
    // (live objects, files this layer did not make) alone.
    static void ReclaimIfDead(const NamespaceDir::Ref& dir, const std::string& fileName);

    ~ObjectFile();
    ObjectFile(const ObjectFile&) = delete;
    ObjectFile& operator=(const ObjectFile&) = delete;

    ObjectHeader& Header() const { return *header; }
    ObjectKind Kind() const { return kind; }
    int Fd() const { return fd; }
    uint64_t DataSize() const { return dataSize; }
    uint64_t DataOffset() const { return dataOffset; }
    // Closing must not unmap the header: a thread of this process still owns
    // the mutex in it, so the page is on that thread's robust list. The page
    // stays mapped (and leaks) for the life of the process; the holder lock
    // is still let go, so the object's lifetime is unchanged.
    void KeepHeaderMapped() { keepMapped = true; }

    // Maps `length` bytes of the file from `offset`, read and write, shared;
    // MAP_FAILED (errno set) on failure. The mapping holds no lock: it
    // keeps the memory, never the object.
    void* Map(MapPurpose purpose, size_t length, off_t offset) const;

    // Whether any description holds the holder lock (one system call).
    bool HolderLockHeld() const;

  private:
    ObjectFile() = default;
    // Sets this process's mark in a free slot of the header, if any.
    void MarkSlot();

    NamespaceDir::Ref dir;  // null for unnamed objects
    std::string fileName;   // empty for unnamed objects and looks
    int fd = -1;
    ObjectKind kind = ObjectKind::kSection;
    ObjectHeader* header = nullptr;
    size_t headerBytes = 0;
    uint64_t dataSize = 0;
    uint64_t dataOffset = 0;
    HolderSlot* mark = nullptr;
    bool keepMapped = false;

    friend struct ObjectFileAccess;
};

// The page size the files are laid out with.
size_t PageSize();
inline uint64_t RoundUp(uint64_t n, uint64_t page) {
    return (n + page - 1) / page * page;
}

}  // namespace sessionlink::platform::posix
