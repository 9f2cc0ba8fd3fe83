#include "platform/section.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

#include "platform/posix/object_file.h"
#include "platform/posix/posix_calls.h"

namespace sessionlink::platform {

using posix::ObjectFile;

struct Section::Impl {
    std::shared_ptr<ObjectFile> file;
};

void* Section::NativeHandle() const {
    // No system call takes it: the object's address identifies the handle.
    return impl ? impl->file.get() : nullptr;
}

Status Section::Create(const char* name, uint64_t size, Section& out) {
    out.Close();
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Create(ObjectKind::kSection, name, size, nullptr, nullptr, file);
    if (file) {
        out.impl = MakeImpl<Impl>();
        out.impl->file = std::move(file);
    }
    return s;
}

Status Section::Open(const char* name, Section& out) {
    out.Close();
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Open(ObjectKind::kSection, name, file);
    if (file) {
        out.impl = MakeImpl<Impl>();
        out.impl->file = std::move(file);
    }
    return s;
}

Status Section::Map(SectionView& out) const {
    out.Close();
    if (!impl) return Status::kInvalidArgument;
    const ObjectFile& file = *impl->file;
    size_t length = posix::RoundUp(file.DataSize(), posix::PageSize());
    void* base = file.Map(posix::MapPurpose::kView, length, static_cast<off_t>(file.DataOffset()));
    if (base == MAP_FAILED) return errno == ENOMEM ? Status::kNoResources : Status::kFailed;
    out.data = static_cast<unsigned char*>(base);
    out.size = length;
    return Status::kOk;
}

// The view is the whole mapping: its start, and the data size rounded up to
// whole pages (Map). It holds the memory only (the mapping keeps the file's
// pages), not the object: the name goes with the last handle.
void SectionView::Unmap(unsigned char* data, size_t size) {
    munmap(data, size);
}

}  // namespace sessionlink::platform
