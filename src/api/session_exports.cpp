// The Session family and the creator registry.
#include <utility>

#include "api/export_guard.h"
#include "api/exported_handles.h"
#include "packet/share_packet.h"
#include "session/session_creator_registry.h"
#include "sessionlink/sessionlink.h"

using sessionlink::ExportedSession;
using sessionlink::GuardExport;
using sessionlink::SessionCreatorRegistry;
using sessionlink::SharePacket;

extern "C" {

void* SESSIONLINK_CALL SessionCreate(void) {
    return GuardExport<void*>(nullptr, [] { return (new ExportedSession)->ToHandle(); });
}

void SESSIONLINK_CALL SessionDestroy(void* handle) {
    if (ExportedSession* session = ExportedSession::From(handle)) session->Release();
}

bool SESSIONLINK_CALL SessionPostPacket(void* handle, const tagSharePacketData* packet) {
    ExportedSession* session = ExportedSession::From(handle);
    if (session == nullptr || packet == nullptr) return false;
    // Packets that can never be delivered are refused here, not queued to
    // vanish later: no destination or session name, a negative length, or a
    // body length without a body.
    if (packet->destManager == nullptr || packet->sessionName == nullptr || packet->dataLen < 0 ||
        (packet->dataLen > 0 && packet->data == nullptr))
        return false;
    return GuardExport(false, [&] {
        sessionlink::PacketPtr built = SharePacket::FromData(*packet);
        // Holds off the manager's stop (and so its deletion) until the post
        // has queued or refused the packet.
        sessionlink::Session::PostScope post(*session);
        sessionlink::SessionManager* manager = post.Manager();
        return manager != nullptr && manager->PostPacket(std::move(built));
    });
}

void SESSIONLINK_CALL SessionSetUserData(void* handle, void* userData) {
    if (ExportedSession* session = ExportedSession::From(handle)) session->SetUserData(userData);
}

void SESSIONLINK_CALL SessionSetRecvPacketHandler(void* handle, RecvPacketHandler handler) {
    if (ExportedSession* session = ExportedSession::From(handle)) session->SetRecvHandler(handler);
}

void SESSIONLINK_CALL SessionSetSendFailHandler(void* handle, SendFailHandler handler) {
    if (ExportedSession* session = ExportedSession::From(handle))
        session->SetSendFailHandler(handler);
}

bool SESSIONLINK_CALL SessionFactoryRegSessionCreator(const char* name,
                                                      tagSessionCreatorNode creator) {
    return GuardExport(
        false, [&] { return SessionCreatorRegistry::Instance().RegisterCreator(name, creator); });
}

}  // extern "C"
