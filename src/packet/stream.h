#pragma once

#include <cstdint>

namespace sessionlink {

// A byte stream with a read/write position. Sizes and positions are 32-bit;
// offsets added to them wrap around, so a negative offset moves back.
class Stream {
  public:
    // Where Seek counts its offset from. Any other origin counts from the
    // start, like kFromStart.
    static constexpr int32_t kFromStart = 0;
    static constexpr int32_t kFromPosition = 1;
    static constexpr int32_t kFromEnd = 2;

    virtual ~Stream();

    // Moves the position by offset from origin. No bound is applied. Always
    // true.
    virtual bool Seek(int32_t offset, int32_t origin) = 0;
    // Copies up to len bytes from the position on; returns the count copied.
    virtual uint32_t Read(void* dst, uint32_t len) = 0;
    // Writes len bytes at the position, extending the content as needed.
    virtual uint32_t Write(const void* src, uint32_t len) = 0;
    virtual uint32_t GetPosition() = 0;
    virtual void SetPosition(uint32_t pos) = 0;
    // By default the end found by seeking to it; the position is restored.
    virtual uint32_t GetSize();
    // The new size, or -1 (and no change) for a stream that cannot resize.
    virtual int32_t SetSize(uint32_t n);

  protected:
    Stream() = default;
    Stream(const Stream&) = default;
    Stream& operator=(const Stream&) = default;
};

}  // namespace sessionlink
