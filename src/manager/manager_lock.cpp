#include "manager/manager_lock.h"

#include <cstdio>
#include <cstdlib>

namespace sessionlink {

void ManagerLock::Reentered() {
    // A path the lock rules do not allow: waiting would hang this thread for
    // ever, holding what the lock guards. No log handler is called: it is the
    // program's code, and this thread holds a lock of the library.
    (void)std::fputs("sessionlink: a manager lock was entered again by the thread holding it\n",
                     stderr);
    std::abort();
}

}  // namespace sessionlink
