#pragma once

#include <cstdint>
#include <memory>

#include "packet/stream.h"

namespace sessionlink {

// A growable block of memory behind the Stream interface.
//
// Invariants: capacity is 0 or a multiple of 512; size <= capacity; storage
// holds no block exactly when capacity is 0. The position is not bounded by size.
//
// The block grows exactly (to the smallest multiple of 512 that holds the new
// end), never geometrically. Bytes brought into the content without being
// written (a write beyond the end, a growing SetSize) are not cleared.
//
// Allocation failure, or a request whose end cannot be represented in 32 bits,
// throws std::bad_alloc and leaves the stream as it was.
class MemoryStream final : public Stream {
  public:
    static constexpr uint32_t kGranule = 512;

    MemoryStream() = default;
    ~MemoryStream() override = default;
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    bool Seek(int32_t offset, int32_t origin) override;
    uint32_t Read(void* dst, uint32_t len) override;
    uint32_t Write(const void* src, uint32_t len) override;
    uint32_t GetPosition() override { return position; }
    void SetPosition(uint32_t pos) override { position = pos; }
    uint32_t GetSize() override { return size; }
    int32_t SetSize(uint32_t n) override;

    // Read-only views for code that holds the stream through a const path.
    const unsigned char* Storage() const { return storage.get(); }
    uint32_t Capacity() const { return capacity; }
    uint32_t Size() const { return size; }
    uint32_t Position() const { return position; }

  private:
    // The only place the block is allocated, moved or freed. Rounds n up to a
    // multiple of 512; 0 frees the block and empties the content. Keeps
    // min(new capacity, size) bytes; never touches the position.
    void SetCapacity(uint32_t n);

    std::unique_ptr<unsigned char[]> storage;
    uint32_t size = 0;
    uint32_t position = 0;
    uint32_t capacity = 0;
};

}  // namespace sessionlink
