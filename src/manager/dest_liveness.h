#pragma once

#include <string>

#include "platform/liveness_probe.h"

namespace sessionlink {

// A manager named N is alive exactly while the mutex N + "_ACTIVE_MUTEX" can
// be opened: some live process holds it. The probe keeps nothing open and
// uses no manager state.
inline constexpr const char* kActiveMutexSuffix = "_ACTIVE_MUTEX";

// Alive, gone, or (out of descriptors or memory) cannot tell.
platform::Liveness ProbeDest(const char* name);
// The same probe, with the object's name built in `scratch`, which keeps its
// capacity between calls: the delivery path probes once per packet and so
// builds no new string for it.
platform::Liveness ProbeDest(const std::string& name, std::string& scratch);
// The same again, answered from `look` while it shows the destination
// alive (no name built, no lookup), and kept up to date by the probe by
// name otherwise: for a caller that probes one destination again and again.
platform::Liveness ProbeDest(const std::string& name, std::string& scratch,
                             platform::LivenessLook& look);
// ProbeDest's answer is "alive"; "cannot tell" counts as not known to be.
bool CheckDestActive(const char* name);

inline std::string ActiveMutexName(const std::string& managerName) {
    return managerName + kActiveMutexSuffix;
}

}  // namespace sessionlink
