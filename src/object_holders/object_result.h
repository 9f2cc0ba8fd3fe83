#pragma once

#include "platform/status.h"

namespace sessionlink {

// What a holder's Create or Open did: whether the holder now holds the
// object, and the platform layer's Status, which says why not (or, for a
// Create, whether the object was made or an existing one shared). Tests as
// a bool, so that a caller that needs no reason reads it as one.
class ObjectResult {
  public:
    constexpr ObjectResult(platform::Status status, bool held) : status(status), held(held) {}

    explicit operator bool() const { return held; }
    platform::Status Why() const { return status; }

  private:
    platform::Status status;
    bool held;
};

}  // namespace sessionlink
