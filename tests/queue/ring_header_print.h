#pragma once

#include <ostream>

#include "queue/ring_rules.h"

namespace sessionlink {

// How googletest shows a queue header in a failure message.
inline void PrintTo(const RingHeader& h, std::ostream* os) {
    *os << "{count " << h.count << ", readPos " << h.readPos << ", writePos " << h.writePos
        << ", dataEnd " << h.dataEnd << "}";
}

}  // namespace sessionlink
