#include "packet/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace sessionlink {

namespace {

// The largest request that still rounds up to a 32-bit capacity.
constexpr uint32_t kMaxRequest = UINT32_MAX & ~(MemoryStream::kGranule - 1);

}  // namespace

void MemoryStream::SetCapacity(uint32_t n) {
    // Rounding a larger request would wrap to a tiny (or zero) capacity.
    if (n > kMaxRequest) throw std::bad_alloc();
    if (n > 0) n = (n + kGranule - 1) & ~(kGranule - 1);
    if (n == capacity) return;
    if (n == 0) {
        storage.reset();
        size = 0;
    } else {
        // Allocate first: if it fails, the stream is unchanged. The new
        // bytes are left as they come (the content beyond size is never
        // read).
        auto block = std::make_unique_for_overwrite<unsigned char[]>(n);
        if (storage) std::memcpy(block.get(), storage.get(), std::min(n, size));
        storage = std::move(block);
    }
    capacity = n;
}

bool MemoryStream::Seek(int32_t offset, int32_t origin) {
    uint32_t base = 0;
    if (origin == kFromPosition) {
        base = position;
    } else if (origin == kFromEnd) {
        base = size;
    }
    position = base + static_cast<uint32_t>(offset);
    return true;
}

uint32_t MemoryStream::Read(void* dst, uint32_t len) {
    if (position >= size) return 0;
    uint32_t n = std::min(len, size - position);
    std::memcpy(dst, storage.get() + position, n);
    position += n;
    return n;
}

uint32_t MemoryStream::Write(const void* src, uint32_t len) {
    uint32_t end = position + len;
    // A write past 4 GiB would wrap its end below the position and land
    // outside the block.
    if (end < position) throw std::bad_alloc();
    if (end == 0) return 0;
    if (end > size) {
        if (end > capacity) SetCapacity(end);
        size = end;
    }
    // storage is non-null here: size (now >= end > 0) is at most capacity.
    // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
    if (len > 0) std::memcpy(storage.get() + position, src, len);
    position = end;
    return len;
}

int32_t MemoryStream::SetSize(uint32_t n) {
    uint32_t oldPosition = position;
    SetCapacity(n);
    size = n;
    if (oldPosition > n) Seek(0, kFromEnd);
    return static_cast<int32_t>(size);
}

}  // namespace sessionlink
