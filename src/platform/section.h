#pragma once

#include <cstdint>

#include "platform/impl_ptr.h"
#include "platform/section_view.h"
#include "platform/status.h"

namespace sessionlink::platform {

// A handle to a named section of shared memory (Win32: a paging-file
// mapping made with SEC_COMMIT).
//
// - Create(name, size): size must be at least 1 (else kInvalidArgument).
//   kOk: a new section of at least `size` bytes was made, every byte zero
//   and every page committed: the memory is reserved when the section is
//   made, so a shortage fails Create (kNoResources) and never a later
//   access. kAlreadyExists: a live section of that name was opened instead;
//   its size is the one it was made with, `size` is ignored. Other results
//   hold nothing.
// - Open(name): kOk, or kNotFound when no live section has that name.
// - Map(view): maps the whole section, read and write. Every view of one
//   section, in any process, sees the same bytes at once. A view stays
//   valid after its handle is closed, but it does not keep the name: once
//   the last handle is gone, Open finds nothing and Create makes a new
//   section, whatever views of the old one remain. Map refuses, with
//   kCorrupt, a section whose pages are not all committed (Win32: one its
//   maker made with SEC_RESERVE, whose first read would fault); a posix
//   section is always backed whole.
// - NativeHandle(): null while the handle holds nothing. Win32: the mapping
//   HANDLE, which the system's calls take. posix: an opaque non-null token
//   that tells this handle from others and that no system call takes.
class Section {
  public:
    Section() = default;
    ~Section() = default;
    Section(Section&& other) noexcept = default;
    Section& operator=(Section&& other) noexcept = default;

    static Status Create(const char* name, uint64_t size, Section& out);
    static Status Open(const char* name, Section& out);

    Status Map(SectionView& out) const;
    void* NativeHandle() const;

    bool Valid() const { return impl != nullptr; }
    void Close() { impl.reset(); }

    struct Impl;

  private:
    ImplPtr<Impl> impl;
};

}  // namespace sessionlink::platform
