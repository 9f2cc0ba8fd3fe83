// The commands that take part in the traffic, through the library's public
// functions like any program: send, listen, ping. Each runs a manager of its
// own on the main thread, which is its owner thread and dispatches.
#pragma once

#include "command_line.h"

namespace sessionlink::cli {

int RunSend(CommandLine& args);
int RunListen(CommandLine& args);
int RunPing(CommandLine& args);

}  // namespace sessionlink::cli
