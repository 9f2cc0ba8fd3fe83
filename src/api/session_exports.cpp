// The Session family and the creator registry.
#include <utility>

#include "api/export_guard.h"
#include "api/exported_handles.h"
#include "api/last_error.h"
#include "packet/share_packet.h"
#include "session/session_creator_registry.h"
#include "sessionlink/sessionlink.h"

using sessionlink::ExportedSession;
using sessionlink::Fail;
using sessionlink::GuardExport;
using sessionlink::RefusedHandle;
using sessionlink::SessionCreatorRegistry;
using sessionlink::SetLastErrorCode;
using sessionlink::SharePacket;
using sessionlink::Succeed;

namespace {

// The session behind a handle, or null with the thread's code set.
ExportedSession* Live(void* handle) {
    ExportedSession* session = ExportedSession::From(handle);
    SetLastErrorCode(session == nullptr ? RefusedHandle(handle) : SESSIONLINK_OK);
    return session;
}

}  // namespace

extern "C" {

void* SESSIONLINK_CALL SessionCreate(void) {
    return GuardExport<void*>(nullptr, [] { return Succeed((new ExportedSession)->ToHandle()); });
}

void SESSIONLINK_CALL SessionDestroy(void* handle) {
    if (ExportedSession* session = Live(handle)) session->Release();
}

bool SESSIONLINK_CALL SessionPostPacket(void* handle, const tagSharePacketData* packet) {
    ExportedSession* session = ExportedSession::From(handle);
    if (session == nullptr) return Fail(RefusedHandle(handle), false);
    if (packet == nullptr) return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    // Packets that can never be delivered are refused here, not queued to
    // vanish later: no destination or session name, a negative length, or a
    // body length without a body.
    if (packet->destManager == nullptr || packet->sessionName == nullptr || packet->dataLen < 0 ||
        (packet->dataLen > 0 && packet->data == nullptr))
        return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    return GuardExport(false, [&] {
        sessionlink::PacketPtr built = SharePacket::FromData(*packet);
        // Holds off the manager's stop (and so its deletion) until the post
        // has queued or refused the packet.
        sessionlink::Session::PostScope post(*session);
        sessionlink::SessionManager* manager = post.Manager();
        if (manager == nullptr) return Fail(SESSIONLINK_E_NOT_STARTED, false);
        if (manager->PostPacket(std::move(built))) return Succeed(true);
        // Refused by a started manager: its outgoing list is at the cap.
        return Fail(manager->Started() ? SESSIONLINK_E_RESOURCES : SESSIONLINK_E_NOT_STARTED,
                    false);
    });
}

void SESSIONLINK_CALL SessionSetUserData(void* handle, void* userData) {
    if (ExportedSession* session = Live(handle)) session->SetUserData(userData);
}

void SESSIONLINK_CALL SessionSetRecvPacketHandler(void* handle, RecvPacketHandler handler) {
    if (ExportedSession* session = Live(handle)) session->SetRecvHandler(handler);
}

void SESSIONLINK_CALL SessionSetSendFailHandler(void* handle, SendFailHandler handler) {
    if (ExportedSession* session = Live(handle)) session->SetSendFailHandler(handler);
}

bool SESSIONLINK_CALL SessionFactoryRegSessionCreator(const char* name,
                                                      tagSessionCreatorNode creator) {
    if (name == nullptr) return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    return GuardExport(false, [&] {
        if (SessionCreatorRegistry::Instance().RegisterCreator(name, creator)) return Succeed(true);
        return Fail(SESSIONLINK_E_NAME_IN_USE, false);
    });
}

}  // extern "C"
