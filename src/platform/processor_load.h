#pragma once

namespace sessionlink::platform {

// Whether the system tells how many threads are ready to run (posix: the
// kernel's count of runnable tasks; Windows: not without a kernel call per
// look, so never).
#ifdef _WIN32
inline constexpr bool kProcessorLoadKnown = false;
#else
inline constexpr bool kProcessorLoadKnown = true;
#endif

// Whether every processor of the machine is busy at this moment: more
// threads ready to run (the caller among them) than processors. A thread
// that spins then holds a processor some thread with work waits for, its
// peer perhaps. False when the system cannot tell. A few system calls:
// callers look now and then, never per packet.
bool EveryProcessorBusy();

}  // namespace sessionlink::platform
