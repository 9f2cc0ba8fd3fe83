#include "manager/dest_liveness.h"

namespace sessionlink {

platform::Liveness ProbeDest(const char* name) {
    // Answered first, because building a std::string from null is undefined behaviour.
    if (name == nullptr) return platform::Liveness::kGone;
    return platform::ProbeLiveness(platform::ObjectKind::kMutex, ActiveMutexName(name).c_str());
}

platform::Liveness ProbeDest(const std::string& name, std::string& scratch) {
    scratch.assign(name).append(kActiveMutexSuffix);
    return platform::ProbeLiveness(platform::ObjectKind::kMutex, scratch.c_str());
}

platform::Liveness ProbeDest(const std::string& name, std::string& scratch,
                             platform::LivenessLook& look) {
    if (platform::LookedAlive(look)) return platform::Liveness::kAlive;
    scratch.assign(name).append(kActiveMutexSuffix);
    return platform::ProbeLiveness(platform::ObjectKind::kMutex, scratch.c_str(), look);
}

bool CheckDestActive(const char* name) {
    return ProbeDest(name) == platform::Liveness::kAlive;
}

}  // namespace sessionlink
