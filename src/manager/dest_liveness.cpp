#include "manager/dest_liveness.h"

#include "kernel/named_mutex.h"

namespace sessionlink {

bool CheckDestActive(const char* name) {
    if (name == nullptr) return false;
    NamedMutex probe;
    if (!probe.Open(ActiveMutexName(name).c_str())) return false;
    probe.Close();
    return true;
}

}  // namespace sessionlink
