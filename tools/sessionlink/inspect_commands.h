// The commands that read what is on the machine: list, stat, watch, gc. They reach
// the named objects through the platform layer's object directory; list, stat and
// watch only read (read-only mappings, no lock, no holder), gc reclaims dead
// objects only.
#pragma once

#include "command_line.h"

namespace sessionlink::cli {

int RunList(CommandLine& args);
int RunStat(CommandLine& args);
int RunWatch(CommandLine& args);
int RunGc(CommandLine& args);

}  // namespace sessionlink::cli
