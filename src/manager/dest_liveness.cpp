#include "manager/dest_liveness.h"

#include "platform/liveness_probe.h"

namespace sessionlink {

bool CheckDestActive(const char* name) {
    if (name == nullptr) return false;
    return platform::IsHeldByLiveProcess(platform::ObjectKind::kMutex,
                                         ActiveMutexName(name).c_str());
}

}  // namespace sessionlink
