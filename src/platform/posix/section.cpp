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

// A view holds the memory only (the mapping keeps the file's pages), not the
// object: the name goes with the last handle.
struct SectionView::Impl {
    void* base = nullptr;
    size_t length = 0;
};

Section::Section() = default;
Section::~Section() = default;
Section::Section(Section&& other) noexcept = default;
Section& Section::operator=(Section&& other) noexcept = default;

void Section::Close() {
    impl.reset();
}

void* Section::NativeHandle() const {
    // No system call takes it: the object's address identifies the handle.
    return impl ? impl->file.get() : nullptr;
}

Status Section::Create(const char* name, uint64_t size, Section& out) {
    out.Close();
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Create(ObjectKind::kSection, name, size, nullptr, nullptr, file);
    if (file) {
        out.impl = std::make_unique<Impl>();
        out.impl->file = std::move(file);
    }
    return s;
}

Status Section::Open(const char* name, Section& out) {
    out.Close();
    std::shared_ptr<ObjectFile> file;
    Status s = ObjectFile::Open(ObjectKind::kSection, name, file);
    if (file) {
        out.impl = std::make_unique<Impl>();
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
    out.impl = std::make_unique<SectionView::Impl>();
    out.impl->base = base;
    out.impl->length = length;
    out.data = static_cast<unsigned char*>(base);
    out.size = length;
    return Status::kOk;
}

SectionView::SectionView() = default;
SectionView::~SectionView() {
    Close();
}

SectionView::SectionView(SectionView&& other) noexcept
    : impl(std::move(other.impl)),
      data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)) {}

SectionView& SectionView::operator=(SectionView&& other) noexcept {
    if (this != &other) {
        Close();
        impl = std::move(other.impl);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

void SectionView::Close() {
    if (impl) munmap(impl->base, impl->length);
    impl.reset();
    data = nullptr;
    size = 0;
}

}  // namespace sessionlink::platform
