#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/posix/namespace_dir.h"
#include "platform/posix/object_header.h"
#include "platform/posix/posix_calls.h"
#include "platform/posix/unique_fd.h"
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
//   as it holds the object. "Someone holds it" is exactly "a shared lock is
//   on byte 1"; an exclusive one there means the object is ending (its last
//   holder closing, or a dead one being reclaimed).
// - gate: an exclusive lock on byte 0, held only for the few calls of a
//   transition (open, reclaim, close). Every join, every last-holder test
//   and every unlink happens under the gate, so no two transitions of one
//   file interleave. Another process can keep the gate (take it itself, or
//   be stopped inside a transition), so no wait for it is unbounded: Open
//   and Create give up with kTimedOut, Close only lets go of its own lock,
//   and the probe and the sweep never wait for it at all (see Visit).
// Create prepares the whole object in an unnamed file (O_TMPFILE: a process
// killed at any step leaves nothing behind), takes its holder lock and then
// links it under the name: the name never shows a half-made object, and
// linkat() fails when the name is taken, so two creators never both win.
// Open takes the gate, checks that the file is still linked (a reclaimer
// may have unlinked it between our open() and our lock), and then: when the
// holder lock is free, the object's holders have all gone, so it unlinks the
// file (reclaims it) and reports the name free; else it takes its own
// holder lock, and checks that another holder's is still there (one whose
// Close found the gate taken leaves without it). Close takes the gate and, when it is the last
// holder (upgrading its shared lock to exclusive succeeds), retires and
// unlinks the file. An unlinked file never gains a holder, since Open
// refuses files with no link. So whatever the order of crashes, no Create
// or Open ever adopts an object without a live holder. A file whose last
// holder left without the gate (or died) stays linked, dead, until the next
// Open, Create, probe or sweep of it reclaims it.
//
// fork(): a child inherits the descriptor, and with it the parent's open
// file description and its locks. The child's copy is no holder of its own:
// it may use the object (lock, wait, release, map) while the parent holds
// it, and closing it only closes the child's descriptor, never the
// parent's hold. The object ends with the parent's last handle whatever
// the child still has; a child that must keep it opens it by name.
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
    // whatever kind, which does not hold it (no holder lock, no mark), and
    // takes no gate. kOk with the look; kNotFound when there is none (a
    // dead one is reclaimed on the way when its gate is free); any other
    // status when it could not look (kNoResources: out of descriptors or
    // memory).
    static Status Peek(const char* name, std::shared_ptr<ObjectFile>& out);
    // Unlinks the file when its holders have all gone; leaves anything else
    // (live objects, files this layer did not make) alone.
    static void ReclaimIfDead(const NamespaceDir::Ref& dir, const std::string& fileName);

    ~ObjectFile();
    ObjectFile(const ObjectFile&) = delete;
    ObjectFile& operator=(const ObjectFile&) = delete;

    ObjectHeader& Header() const { return *header; }
    ObjectKind Kind() const { return kind; }
    int Fd() const { return fd.Get(); }
    // This holder's mark: its slot's index in the header, or -1 (no mark).
    int MarkIndex() const { return mark != nullptr ? static_cast<int>(mark - header->slots) : -1; }
    uint64_t DataSize() const { return dataSize; }
    uint64_t DataOffset() const { return dataOffset; }

    // Maps `length` bytes of the file from `offset`, read and write, shared;
    // MAP_FAILED (errno set) on failure. The mapping holds no lock: it
    // keeps the memory, never the object.
    void* Map(MapPurpose purpose, size_t length, off_t offset) const;

    // Whether some description holds a holder's shared lock (one system
    // call); false while the last holder is closing.
    bool HolderLockHeld() const;

  private:
    ObjectFile() = default;
    // Maps the header page, with a page private to this process right before
    // it (HolderKeeper keeps the marks' list links there); false with errno
    // set when it could not. Sets header and headerBytes.
    bool MapHeaderPage(MapPurpose purpose);
    void* MapAt(MapPurpose purpose, void* addr, size_t length, int flags, off_t offset) const;
    // Sets this process's mark in a free slot of the header, if any.
    void MarkSlot();
    // Close's part under the gate: lets go of the holder lock, and ends the
    // object when it was the last holder.
    void Leave();

    NamespaceDir::Ref dir;  // null for unnamed objects
    std::string fileName;   // empty for unnamed objects and looks
    UniqueFd fd;
    ObjectKind kind = ObjectKind::kSection;
    ObjectHeader* header = nullptr;
    size_t headerBytes = 0;
    uint64_t dataSize = 0;
    uint64_t dataOffset = 0;
    HolderSlot* mark = nullptr;
    // The process that opened the description. In a child that inherited
    // the handle across fork() the description, and so every lock on it, is
    // still the parent's: the child only closes its descriptor.
    pid_t creator = getpid();

    friend struct ObjectFileAccess;
};

// Who holds the object whose file `fd` reads, from its holder byte, without
// taking anything (one F_OFD_GETLK).
enum class Holders {
    kSome,     // a shared lock: at least one live holder
    kEnding,   // an exclusive lock: the last holder is closing, or a dead
               // object is being reclaimed (only taken under the gate)
    kNone,     // no lock: its holders have all gone
    kUnknown,  // the test itself failed (errno set)
};
Holders HoldersOf(int fd);

// The page size the files are laid out with.
size_t PageSize();
inline uint64_t RoundUp(uint64_t n, uint64_t page) {
    return (n + page - 1) / page * page;
}

}  // namespace sessionlink::platform::posix
