#pragma once

#include <cstdint>
#include <string>

#include "object_holders/object_result.h"
#include "platform/section.h"
#include "platform/section_view.h"

namespace sessionlink {

// A named region of shared memory: an 8-byte header (capacity,
// used) followed by the data area. One process Inits it, others Connect by
// name. The header lives in shared memory and is read in place on every query.
//
// Another process may write anything into the header, so every use of it is
// bounded by the real size of this process's view (SectionView::Size()),
// never by the capacity word alone. Another process may also have made the
// section itself, under a name we trust: Init and Connect refuse a view whose
// pages are not all committed (Section::Map does), since reading an
// uncommitted page faults.
class ShareMemory {
  public:
    // The header's two words, at these offsets from the start of the section.
    static constexpr uint32_t kCapacityOffset = 0;
    static constexpr uint32_t kUsedOffset = 4;
    static constexpr uint32_t kHeaderSize = 8;
    static constexpr uint64_t kMaxSectionSize = 0x80000000ull;
    // The largest capacity Init accepts: what fits a section of the largest
    // size beside the header.
    static constexpr uint32_t kMaxCapacity = static_cast<uint32_t>(kMaxSectionSize - kHeaderSize);

    ShareMemory() = default;
    virtual ~ShareMemory();
    ShareMemory(const ShareMemory&) = delete;
    ShareMemory& operator=(const ShareMemory&) = delete;

    // Make (Init) or open (Connect) the section of that name and map it
    // whole. Held on success; else the platform layer's Status says why:
    // kInvalidArgument for a null name, a capacity above kMaxCapacity or a
    // region that is initialised already; kCorrupt for a section too small
    // for its header; the section's own refusal otherwise.
    ObjectResult Init(const char* name, uint32_t capacity);
    ObjectResult Connect(const char* name);
    bool Disconnect();
    // Copies length bytes after the used part and advances the used word.
    // kOk; kInvalidArgument when not initialised; kNoResources when they do
    // not fit the free room; kCorrupt when the header's words are not ones
    // this library writes (nothing is written then).
    platform::Status AppendData(const unsigned char* source, uint32_t length);
    // Sets the capacity word to 0, for a region its maker gives up while
    // other processes may still have it mapped: GetLength() then reads 0 in
    // every process, so a well-behaved user writes nothing more there.
    void ClearCapacity();

    bool CheckInit() const { return initialised; }
    bool IsCreator() const { return creator; }
    const char* GetName() const { return name.c_str(); }
    // The section's native handle while initialised, null otherwise: on
    // Windows the mapping HANDLE, elsewhere an opaque token that no system
    // call takes (see platform::Section::NativeHandle).
    void* GetHandle() const { return section.NativeHandle(); }
    unsigned char* GetBuffer() const { return buffer; }
    // The capacity word, bounded by the data bytes really mapped; 0 when not
    // initialised.
    uint32_t GetLength() const;
    // The used word, bounded by GetLength(); 0xFFFFFFFF when not initialised.
    uint32_t GetUseLength() const;
    // Bytes of the data area that this process really has mapped.
    uint32_t MappedDataSize() const { return mappedDataSize; }

  private:
    platform::Status MapWhole(platform::Section& mapping);
    uint32_t CapacityWord() const;
    uint32_t UsedWord() const;

    platform::Section section;
    platform::SectionView mapped;
    bool initialised = false;
    bool creator = false;
    std::string name;
    unsigned char* view = nullptr;
    unsigned char* buffer = nullptr;
    uint32_t mappedDataSize = 0;
};

}  // namespace sessionlink
