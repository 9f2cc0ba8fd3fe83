#include "platform/section.h"

#include <utility>

#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

using win32::OwnedHandle;

struct Section::Impl {
    OwnedHandle mapping;
};

namespace {

constexpr DWORD kMapAccess = FILE_MAP_READ | FILE_MAP_WRITE;

// The bytes of the view that starts at base, walking its regions (runs of
// pages of one state) as long as they belong to it; 0 when any of them is not
// committed. A section its maker created with SEC_RESERVE maps as reserved
// pages, and the first read of one faults: another process can make such a
// section under a name we trust, and may commit some pages of it, but never
// decommit a page once committed.
SIZE_T CommittedViewSize(void* base) {
    SIZE_T size = 0;
    for (;;) {
        MEMORY_BASIC_INFORMATION info{};
        const unsigned char* at = static_cast<unsigned char*>(base) + size;
        if (VirtualQuery(at, &info, sizeof info) == 0 || info.AllocationBase != base) break;
        if (info.State != MEM_COMMIT) return 0;
        size += info.RegionSize;
    }
    return size;
}

Status Adopt(HANDLE mapping, ImplPtr<Section::Impl>& impl) {
    impl = MakeImpl<Section::Impl>();
    impl->mapping.Reset(mapping);
    return Status::kOk;
}

}  // namespace

void* Section::NativeHandle() const {
    return impl ? impl->mapping.Get() : nullptr;
}

Status Section::Create(const char* name, uint64_t size, Section& out) {
    out.Close();
    if (win32::NameTooLong(name)) return Status::kInvalidName;
    if (size == 0) return Status::kInvalidArgument;
    auto impl = MakeImpl<Impl>();
    SetLastError(ERROR_SUCCESS);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, SEC_COMMIT | PAGE_READWRITE,
                           static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), name);
    DWORD error = GetLastError();
    if (mapping == nullptr) return win32::StatusFromError(error);
    impl->mapping.Reset(mapping);
    out.impl = std::move(impl);
    return error == ERROR_ALREADY_EXISTS ? Status::kAlreadyExists : Status::kOk;
}

Status Section::Open(const char* name, Section& out) {
    out.Close();
    if (win32::Unnamed(name) || win32::NameTooLong(name)) return Status::kInvalidName;
    HANDLE mapping = OpenFileMappingA(kMapAccess, FALSE, name);
    if (mapping == nullptr) return win32::StatusFromError(GetLastError());
    return Adopt(mapping, out.impl);
}

Status Section::Map(SectionView& out) const {
    out.Close();
    if (!impl) return Status::kInvalidArgument;
    void* base = MapViewOfFile(impl->mapping.Get(), kMapAccess, 0, 0, 0);
    if (base == nullptr) return win32::StatusFromError(GetLastError());
    const SIZE_T size = CommittedViewSize(base);
    if (size == 0) {
        UnmapViewOfFile(base);
        return Status::kCorrupt;
    }
    out.data = static_cast<unsigned char*>(base);
    out.size = size;
    return Status::kOk;
}

// Size is the committed part Map measured; the system unmaps the whole view
// by its start.
void SectionView::Unmap(unsigned char* data, size_t) {
    UnmapViewOfFile(data);
}

}  // namespace sessionlink::platform
