// The SessionManager family. SessionManagerDestroy is the shared destroy
// entry point (see share_memory_exports.cpp), aliased in the export table.
#include "manager/dest_liveness.h"
#include "manager/session_manager.h"
#include "session/export_guard.h"
#include "session/session.h"
#include "sessionlink/sessionlink.h"

using sessionlink::ExportedObject;
using sessionlink::GuardExport;
using sessionlink::Session;
using sessionlink::SessionManager;

extern "C" {

void* SESSIONLINK_CALL SessionManagerCreate(void) {
    return GuardExport<void*>(nullptr, []() -> void* {
        auto* manager = new SessionManager;
        // A manager can be allocated and still fail to set itself up. It is deleted here, so the
        // caller gets null and has nothing to destroy.
        if (!manager->Constructed()) {
            delete manager;
            return nullptr;
        }
        // As and the shared destroy entry point take handles in the form ToHandle makes, so a raw
        // SessionManager pointer must not be returned in its place.
        return ExportedObject::ToHandle(manager);
    });
}

bool SESSIONLINK_CALL SessionManagerStart(void* manager, const char* name) {
    if (manager == nullptr) return false;
    return GuardExport(false,
                       [&] { return ExportedObject::As<SessionManager>(manager)->Start(name); });
}

// Stopping also ends the registrations' references: a session its caller has already destroyed
// goes from 1 to 0 and is deleted, unless a running handler still holds it.
bool SESSIONLINK_CALL SessionManagerStop(void* manager) {
    if (manager == nullptr) return false;
    return GuardExport(false, [&] { return ExportedObject::As<SessionManager>(manager)->Stop(); });
}

// A wait after an ordinary stop also returns 0, so the result does not tell a null handle from a
// normal end.
int SESSIONLINK_CALL SessionManagerWaitForEnd(void* manager) {
    if (manager == nullptr) return 0;
    return GuardExport(0,
                       [&] { return ExportedObject::As<SessionManager>(manager)->WaitForEnd(); });
}

bool SESSIONLINK_CALL SessionManagerInitSession(void* manager, void* session, const char* name) {
    if (manager == nullptr) return false;
    return GuardExport(false, [&] {
        // A plain cast, unlike the manager's: SessionCreate hands out the Session pointer itself,
        // not a ToHandle handle.
        return ExportedObject::As<SessionManager>(manager)->InitSession(
            static_cast<Session*>(session), name);
    });
}

void* SESSIONLINK_CALL SessionManagerGetSession(void* manager, const char* name) {
    if (manager == nullptr) return nullptr;
    return GuardExport<void*>(
        nullptr, [&] { return ExportedObject::As<SessionManager>(manager)->GetSession(name); });
}

bool SESSIONLINK_CALL SessionManagerCheckDestActive(void* manager, const char* name) {
    if (manager == nullptr) return false;
    // The manager only has to be non-null. Nothing of it reaches the check, which is given the
    // name alone.
    return GuardExport(false, [&] { return sessionlink::CheckDestActive(name); });
}

}  // extern "C"
