#include "kernel/share_memory.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sessionlink {

namespace {

constexpr DWORD kMapAccess = FILE_MAP_READ | FILE_MAP_WRITE;

uint32_t LoadWord(const unsigned char* at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void StoreWord(unsigned char* at, uint32_t v) {
    std::memcpy(at, &v, sizeof v);
}

// The bytes of the view that starts at base, walking its regions (runs of
// pages of one state) as long as they belong to it; 0 when any of them is not
// committed. A section its maker created with SEC_RESERVE maps as reserved
// pages, and the first read of one faults: another process can make such a
// section under a name we trust, and may commit some pages of it, but never
// decommit a page once committed.
uint64_t CommittedViewSize(void* base) {
    uint64_t size = 0;
    for (;;) {
        MEMORY_BASIC_INFORMATION info{};
        const unsigned char* at = static_cast<unsigned char*>(base) + size;
        if (VirtualQuery(at, &info, sizeof info) == 0 || info.AllocationBase != base) break;
        if (info.State != MEM_COMMIT) return 0;
        size += info.RegionSize;
    }
    return size;
}

}  // namespace

ShareMemory::~ShareMemory() {
    Disconnect();
}

bool ShareMemory::MapWhole(HANDLE mapping) {
    void* mapped = MapViewOfFile(mapping, kMapAccess, 0, 0, 0);
    if (mapped == nullptr) return false;
    const uint64_t viewSize = CommittedViewSize(mapped);
    if (viewSize < kHeaderSize) {
        UnmapViewOfFile(mapped);
        return false;
    }
    view = static_cast<unsigned char*>(mapped);
    buffer = view + kHeaderSize;
    mappedDataSize = static_cast<uint32_t>(std::min<uint64_t>(viewSize - kHeaderSize, UINT32_MAX));
    return true;
}

bool ShareMemory::Init(const char* newName, uint32_t capacity) {
    // A null name would make an unnamed section that only this object could
    // reach while GetName claimed an empty name: refuse it instead.
    if (initialised || newName == nullptr) return false;
    uint64_t sectionSize = static_cast<uint64_t>(capacity) + kHeaderSize;
    if (sectionSize > kMaxSectionSize) return false;

    ScopedHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                            SEC_COMMIT | PAGE_READWRITE, 0,
                                            static_cast<DWORD>(sectionSize), newName));
    // Read before anything else can change it: a section of this name exists
    // already and belongs to someone else.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
    if (!mapping.Valid() || !MapWhole(mapping.Get())) return false;
    StoreWord(view + kCapacityOffset, capacity);
    StoreWord(view + kUsedOffset, 0);
    mappingHandle = std::move(mapping);
    name = newName;
    creator = true;
    initialised = true;
    return true;
}

bool ShareMemory::Connect(const char* newName) {
    if (initialised || newName == nullptr) return false;
    ScopedHandle mapping(OpenFileMappingA(kMapAccess, FALSE, newName));
    if (!mapping.Valid() || !MapWhole(mapping.Get())) return false;
    mappingHandle = std::move(mapping);
    name = newName;
    creator = false;
    initialised = true;
    return true;
}

bool ShareMemory::Disconnect() {
    if (!initialised) return false;
    UnmapViewOfFile(view);
    mappingHandle.Close();
    view = nullptr;
    buffer = nullptr;
    mappedDataSize = 0;
    initialised = false;
    return true;
}

uint32_t ShareMemory::CapacityWord() const {
    return LoadWord(view + kCapacityOffset);
}
uint32_t ShareMemory::UsedWord() const {
    return LoadWord(view + kUsedOffset);
}

uint32_t ShareMemory::GetLength() const {
    if (!initialised) return 0;
    return std::min(CapacityWord(), mappedDataSize);
}

uint32_t ShareMemory::GetUseLength() const {
    if (!initialised) return 0xFFFFFFFFu;
    return std::min(UsedWord(), GetLength());
}

bool ShareMemory::AppendData(const unsigned char* source, uint32_t length) {
    if (!initialised) return false;
    // A capacity word beyond the mapping, or a used word beyond the capacity,
    // comes from a damaged or hostile header: write nothing.
    uint32_t capacity = CapacityWord();
    uint32_t used = UsedWord();
    if (capacity > mappedDataSize || used > capacity) return false;
    if (length > capacity - used) return false;
    if (length > 0) std::memcpy(buffer + used, source, length);
    StoreWord(view + kUsedOffset, used + length);
    return true;
}

}  // namespace sessionlink
