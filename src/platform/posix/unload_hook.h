#pragma once

namespace sessionlink::platform::posix {

// What the posix backend keeps for the whole process, beyond the objects
// the handles own: the keeper thread and its marks (holder_keeper.h), the
// liveness probe's looks at live objects, and the registry of open
// namespace directories (namespace_dir.h). The library's destructor
// (unload_hook.cpp) releases them when the library is unloaded, and at the
// process's exit, where other threads may still be in the library: each
// release is safe against them, and what they ask for afterwards works
// without the released state (no mark, no cached look) or makes it again.
//
// The unload is only real once no thread of the library runs: a thread the
// library starts keeps the library loaded until it is joined (see
// thread.cpp), and the keeper, which is never joined otherwise, is stopped
// here.

// The liveness probe's cache (liveness_probe.cpp): closes and unmaps every
// look it keeps.
void ReleaseProbeCache();

}  // namespace sessionlink::platform::posix
