// The SessionManager family. SessionManagerDestroy is the shared destroy
// entry point (see share_memory_exports.cpp), aliased in the export table.
#include "api/export_guard.h"
#include "api/exported_handles.h"
#include "manager/dest_liveness.h"
#include "sessionlink/sessionlink.h"

using sessionlink::ExportedSession;
using sessionlink::ExportedSessionManager;
using sessionlink::GuardExport;
using sessionlink::Pinned;

namespace {

using Manager = Pinned<ExportedSessionManager>;

}  // namespace

extern "C" {

void* SESSIONLINK_CALL SessionManagerCreate(void) {
    return GuardExport<void*>(nullptr, []() -> void* {
        auto* manager = new ExportedSessionManager;
        if (!manager->Constructed()) {
            delete manager;
            return nullptr;
        }
        return manager->ToHandle();
    });
}

bool SESSIONLINK_CALL SessionManagerStart(void* handle, const char* name) {
    Manager manager(handle);
    if (!manager) return false;
    return GuardExport(false, [&] { return manager->Start(name); });
}

bool SESSIONLINK_CALL SessionManagerStop(void* handle) {
    Manager manager(handle);
    if (!manager) return false;
    return GuardExport(false, [&] { return manager->Stop(); });
}

int SESSIONLINK_CALL SessionManagerWaitForEnd(void* handle) {
    Manager manager(handle);
    if (!manager) return 0;
    return GuardExport(0, [&] { return manager->WaitForEnd(); });
}

bool SESSIONLINK_CALL SessionManagerInitSession(void* handle, void* session, const char* name) {
    Manager manager(handle);
    if (!manager) return false;
    // A null or foreign session handle: the manager refuses a null session.
    Pinned<ExportedSession> registered(session);
    return GuardExport(false, [&] { return manager->InitSession(registered.Get(), name); });
}

void* SESSIONLINK_CALL SessionManagerGetSession(void* handle, const char* name) {
    Manager manager(handle);
    if (!manager) return nullptr;
    return GuardExport<void*>(nullptr, [&] {
        return ExportedSession::HandleOf(
            static_cast<sessionlink::HandledSession*>(manager->GetSession(name)));
    });
}

bool SESSIONLINK_CALL SessionManagerCheckDestActive(void* handle, const char* name) {
    if (!Manager(handle)) return false;
    return GuardExport(false, [&] { return sessionlink::CheckDestActive(name); });
}

int SESSIONLINK_CALL SessionManagerDispatch(void* handle, int timeoutMs) {
    Manager manager(handle);
    if (!manager) return -1;
    // Nothing escapes into a C caller: an allocation failure while the drain
    // runs ends the call as a refusal.
    return GuardExport(-1, [&] { return manager->Dispatch(timeoutMs); });
}

int SESSIONLINK_CALL SessionManagerGetDispatchFd(void* handle) {
    Manager manager(handle);
    return manager ? manager->DispatchFd() : -1;
}

}  // extern "C"
