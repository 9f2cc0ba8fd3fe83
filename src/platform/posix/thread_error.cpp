/*
 * Makes PublishThreadError a no-op on posix: its argument is ignored.
 */
#include "platform/thread_error.h"

namespace sessionlink::platform {

void PublishThreadError(int) {}

}  // namespace sessionlink::platform
