#pragma once

#include "api/handle_base.h"
#include "kernel/share_memory.h"
#include "manager/session_manager.h"
#include "session/session.h"

namespace sessionlink {

using ExportedShareMemory = Exported<ShareMemory, HandleFamily::kShareMemory>;
using ExportedSessionManager = Exported<SessionManager, HandleFamily::kSessionManager>;
// Every session a manager holds was made by SessionCreate as one of these: a
// manager only accepts sessions through SessionManagerInitSession, which
// checks the family, so the Session* a manager hands back converts safely.
using ExportedSession = Exported<Session, HandleFamily::kSession>;

template <>
inline void ExportedShareMemory::Destroy() {
    delete this;
}

template <>
inline void ExportedSessionManager::Destroy() {
    // Deferred by the manager when a handler it is dispatching destroys it.
    SessionManager::Destroy();
}

template <>
inline void ExportedSession::Destroy() {
    Release();
}

}  // namespace sessionlink
