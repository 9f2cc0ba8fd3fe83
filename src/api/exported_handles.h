#pragma once

#include "api/handle_base.h"
#include "api/handle_registry.h"
#include "manager/session_manager.h"
#include "object_holders/share_memory.h"
#include "session/session.h"

namespace sessionlink {

// A session behind a handle: its last release retires the handle, and the
// registry frees it once no exported call uses it.
class HandledSession : public Session {
  protected:
    void Dispose() override;
};

using ExportedShareMemory = Exported<ShareMemory, HandleFamily::kShareMemory>;
using ExportedSessionManager = Exported<SessionManager, HandleFamily::kSessionManager>;
// Every session a manager holds was made by SessionCreate as one of these: a
// manager only accepts sessions through SessionManagerInitSession, which
// checks the family, so the Session* a manager hands back converts safely.
using ExportedSession = Exported<HandledSession, HandleFamily::kSession>;

inline void HandledSession::Dispose() {
    HandleRegistry::Retire(static_cast<ExportedSession*>(this)->Token());
}

template <>
inline void ExportedShareMemory::Free() {
    delete this;
}

template <>
inline void ExportedShareMemory::Retiring() {}

template <>
inline void ExportedSessionManager::Free() {
    // Deferred by the manager while its owner thread dispatches; handed to
    // the owner thread when another thread frees it on Windows.
    SessionManager::Destroy();
}

template <>
inline void ExportedSessionManager::Retiring() {
    SessionManager::RequestDestroy();
}

template <>
inline void ExportedSession::Free() {
    delete this;
}

template <>
inline void ExportedSession::Retiring() {}

}  // namespace sessionlink
