// The owning file descriptor type of the posix backend (UniqueHandle with
// posix traits: -1 holds nothing, close() lets go).
#pragma once

#include <unistd.h>

#include "platform/unique_handle.h"

namespace sessionlink::platform::posix {

struct FdTraits {
    using Native = int;
    static int Invalid() { return -1; }
    static bool Valid(int fd) { return fd >= 0; }
    static void Close(int fd) { close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace sessionlink::platform::posix
