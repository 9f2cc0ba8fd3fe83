#pragma once

#include <string>

#include "session/session_creator_registry.h"
#include "sessionlink/sessionlink.h"

namespace sessionlink::testing {

// The creator the process-wide registry holds under name, or null when there
// is none, read from the registry itself.
inline void* Recorded(const std::string& name) {
    tagSessionCreatorNode found{nullptr};
    return SessionCreatorRegistry::Instance().Find(name, &found) ? found.creator : nullptr;
}

}  // namespace sessionlink::testing
