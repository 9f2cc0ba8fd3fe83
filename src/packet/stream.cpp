/*
 * Default size query, built on seeking, and default refusal to resize.
 */
#include "packet/stream.h"

namespace sessionlink {

Stream::~Stream() = default;

uint32_t Stream::GetSize() {
    uint32_t p = GetPosition();
    Seek(0, kFromEnd);
    uint32_t s = GetPosition();
    // A p above INT32_MAX turns negative here and wraps back in Seek.
    Seek(static_cast<int32_t>(p), kFromStart);
    return s;
}

int32_t Stream::SetSize(uint32_t) {
    return -1;
}

}  // namespace sessionlink
