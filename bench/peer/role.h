#pragma once

#include "channel.h"

namespace peerbench {

// The life of one of a row's two processes: waits for "setup" on ctlFd,
// opens its end of the channel, then runs the driver's commands one by one
// and answers each on repFd with one line (see role.cpp). Returns the
// process's exit status.
int RunRole(Transport t, Role role, const Rendezvous& r, int ctlFd, int repFd);

}  // namespace peerbench
