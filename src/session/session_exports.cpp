// The Session family and the creator registry.
#include "manager/session_manager.h"
#include "packet/share_packet.h"
#include "session/export_guard.h"
#include "session/session.h"
#include "session/session_creator_registry.h"
#include "sessionlink/sessionlink.h"

using sessionlink::GuardExport;
using sessionlink::Session;
using sessionlink::SessionCreatorRegistry;
using sessionlink::SharePacket;

extern "C" {

// The new session starts with one reference, the caller's, which SessionDestroy gives back. The
// handle is the plain Session pointer, so the functions below cast it straight back to Session*.
void* SESSIONLINK_CALL SessionCreate(void) {
    return GuardExport<void*>(nullptr, []() -> void* { return new Session; });
}

// Drops only the caller's reference. A registered session has a second one, so its count goes from
// 2 to 1 and it lives on until its manager stops.
void SESSIONLINK_CALL SessionDestroy(void* session) {
    if (session == nullptr) return;
    static_cast<Session*>(session)->Release();
}

bool SESSIONLINK_CALL SessionPostPacket(void* session, const tagSharePacketData* packet) {
    if (session == nullptr || packet == nullptr) return false;
    return GuardExport(false, [&] {
        auto* self = static_cast<Session*>(session);
        SharePacket* built = SharePacket::FromData(*packet);
        sessionlink::SessionManager* manager = self->Manager();
        if (!self->Registered() || manager == nullptr) {
            // No manager takes the packet on this path, so the reference from FromData is given up
            // here. On the other path the packet goes to PostPacket and is not released here
            // afterwards.
            built->Release();
            return false;
        }
        return manager->PostPacket(built);
    });
}

void SESSIONLINK_CALL SessionSetUserData(void* session, void* userData) {
    if (session != nullptr) static_cast<Session*>(session)->SetUserData(userData);
}

void SESSIONLINK_CALL SessionSetRecvPacketHandler(void* session, RecvPacketHandler handler) {
    if (session != nullptr) static_cast<Session*>(session)->SetRecvHandler(handler);
}

void SESSIONLINK_CALL SessionSetSendFailHandler(void* session, SendFailHandler handler) {
    if (session != nullptr) static_cast<Session*>(session)->SetSendFailHandler(handler);
}

// A null name or one already taken gives false, and the first creator stays.
bool SESSIONLINK_CALL SessionFactoryRegSessionCreator(const char* name,
                                                      tagSessionCreatorNode creator) {
    return GuardExport(
        false, [&] { return SessionCreatorRegistry::Instance().RegisterCreator(name, creator); });
}

}  // extern "C"
