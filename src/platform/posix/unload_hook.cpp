#include "platform/posix/unload_hook.h"

#include "platform/posix/holder_keeper.h"
#include "platform/posix/namespace_dir.h"

namespace sessionlink::platform::posix {

namespace {

// Runs from dlclose once the last reference goes, or at exit. The looks first (they hold neither a
// lock nor a mark), then the directories (each closes when its last object lets go, so a handle the
// program never closed keeps its own), and the keeper last: it clears the marks of what is still
// held and ends its thread before the code it runs is unmapped.
__attribute__((destructor)) void ReleaseAtUnload() {
    ReleaseProbeCache();
    NamespaceDir::Release();
    HolderKeeper::Stop();
}

}  // namespace

}  // namespace sessionlink::platform::posix
