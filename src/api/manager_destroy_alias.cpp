// The native libraries' second name for the one destroy entry point: the
// DLL's export table aliases SessionManagerDestroy to ShareMemoryDestroy
// through its .def, which ELF has no counterpart of, so here the second name
// forwards to the first. This file belongs to the libraries that have no such
// .def: the native ones, and on Windows the static objects the sessionlink
// command links.
#include "sessionlink/sessionlink.h"

extern "C" {

void SESSIONLINK_CALL SessionManagerDestroy(void* manager) {
    ShareMemoryDestroy(manager);
}

}  // extern "C"
