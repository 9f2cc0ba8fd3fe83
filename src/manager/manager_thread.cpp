#include "manager/manager_thread.h"

#include "manager/session_manager.h"

namespace sessionlink {

uint32_t ManagerThread::Run() {
    while (!StopRequested()) {
        SessionManager* manager = owner.load(std::memory_order_acquire);
        auto& counters = manager->MutableCounters();
        DWORD result = WAIT_FAILED;
        try {
            if (this == &manager->SendThread()) {
                result = WaitForSingleObject(manager->SendSignalHandle(), kWaitMs);
                if (result == WAIT_OBJECT_0) {
                    manager->SendOutgoing();
                    ++counters.sendDrains;
                } else if (result == WAIT_TIMEOUT) {
                    manager->SweepPeers();
                    ++counters.sweeps;
                }
            } else if (this == &manager->RecvThread()) {
                result = WaitForSingleObject(manager->RecvSemaphoreHandle(), kWaitMs);
                if (result == WAIT_OBJECT_0 ||
                    (result == WAIT_TIMEOUT && manager->ReceiveRetryPending())) {
                    manager->ReceiveIncoming();
                    ++counters.receiveDrains;
                }
            }
        } catch (...) {
            // Out of memory inside a drain: what it had taken is lost, the
            // loop goes on.
        }
        if (result == WAIT_FAILED) Sleep(kFailedWaitPauseMs);
    }
    return 0;
}

}  // namespace sessionlink
