// The command's exit statuses, the same for every subcommand (and in the
// man page, sessionlink.1).
#pragma once

namespace sessionlink::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,    // the library or the system refused (start, post, read)
    kExitUsage = 2,     // bad arguments
    kExitNotAlive = 3,  // the named manager is not running (send, ping, stat)
    kExitTimedOut = 4,  // ping, send or listen --timeout: the wait ran out
    kExitDropped = 5,   // send: the destination lives, and the packet was dropped
};

}  // namespace sessionlink::cli
