#include "platform/processor_load.h"

namespace sessionlink::platform {

bool EveryProcessorBusy() {
    return false;  // not known here: see kProcessorLoadKnown
}

}  // namespace sessionlink::platform
