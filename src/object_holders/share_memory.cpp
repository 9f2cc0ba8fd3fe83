#include "object_holders/share_memory.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sessionlink {

namespace {

uint32_t LoadWord(const unsigned char* at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void StoreWord(unsigned char* at, uint32_t v) {
    std::memcpy(at, &v, sizeof v);
}

}  // namespace

ShareMemory::~ShareMemory() {
    Disconnect();
}

platform::Status ShareMemory::MapWhole(platform::Section& mapping) {
    platform::SectionView whole;
    const platform::Status mappedStatus = mapping.Map(whole);
    if (mappedStatus != platform::Status::kOk) return mappedStatus;
    // A section too small for its header is not one this library made.
    if (whole.Size() < kHeaderSize) return platform::Status::kCorrupt;
    mapped = std::move(whole);
    view = mapped.Data();
    buffer = view + kHeaderSize;
    mappedDataSize =
        static_cast<uint32_t>(std::min<uint64_t>(mapped.Size() - kHeaderSize, UINT32_MAX));
    return platform::Status::kOk;
}

ObjectResult ShareMemory::Init(const char* newName, uint32_t capacity) {
    // A null name would make an unnamed section that only this object could
    // reach while GetName claimed an empty name: refuse it instead.
    if (initialised || newName == nullptr) return {platform::Status::kInvalidArgument, false};
    uint64_t sectionSize = static_cast<uint64_t>(capacity) + kHeaderSize;
    if (sectionSize > kMaxSectionSize) return {platform::Status::kInvalidArgument, false};

    platform::Section made;
    // kAlreadyExists: a section of this name exists already and belongs to
    // someone else.
    const platform::Status created = platform::Section::Create(newName, sectionSize, made);
    if (created != platform::Status::kOk) return {created, false};
    if (const platform::Status s = MapWhole(made); s != platform::Status::kOk) return {s, false};
    StoreWord(view + kCapacityOffset, capacity);
    StoreWord(view + kUsedOffset, 0);
    section = std::move(made);
    name = newName;
    creator = true;
    initialised = true;
    return {platform::Status::kOk, true};
}

ObjectResult ShareMemory::Connect(const char* newName) {
    if (initialised || newName == nullptr) return {platform::Status::kInvalidArgument, false};
    platform::Section opened;
    const platform::Status found = platform::Section::Open(newName, opened);
    if (found != platform::Status::kOk) return {found, false};
    if (const platform::Status s = MapWhole(opened); s != platform::Status::kOk) return {s, false};
    section = std::move(opened);
    name = newName;
    creator = false;
    initialised = true;
    return {platform::Status::kOk, true};
}

bool ShareMemory::Disconnect() {
    if (!initialised) return false;
    mapped.Close();
    section.Close();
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

platform::Status ShareMemory::AppendData(const unsigned char* source, uint32_t length) {
    if (!initialised) return platform::Status::kInvalidArgument;
    // Each word read once: another process may change them meanwhile, and
    // the answer must be about the words this call judged.
    const uint32_t capacity = CapacityWord();
    const uint32_t used = UsedWord();
    // A capacity word beyond the mapping, or a used word beyond the capacity,
    // comes from a damaged or hostile header: write nothing.
    if (capacity > mappedDataSize || used > capacity) return platform::Status::kCorrupt;
    if (length > capacity - used) return platform::Status::kNoResources;
    if (length > 0) std::memcpy(buffer + used, source, length);
    StoreWord(view + kUsedOffset, used + length);
    return platform::Status::kOk;
}

void ShareMemory::ClearCapacity() {
    if (initialised) StoreWord(view + kCapacityOffset, 0);
}

}  // namespace sessionlink
