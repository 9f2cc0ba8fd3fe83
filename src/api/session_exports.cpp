// The Session family and the creator registry.
#include <utility>

#include "api/export_guard.h"
#include "api/exported_handles.h"
#include "api/last_error.h"
#include "manager/waiting_post.h"
#include "packet/share_packet.h"
#include "session/session_creator_registry.h"
#include "sessionlink/sessionlink.h"

using sessionlink::ExportedSession;
using sessionlink::Fail;
using sessionlink::GuardExport;
using sessionlink::Pinned;
using sessionlink::RefusedHandle;
using sessionlink::SessionCreatorRegistry;
using sessionlink::SetLastErrorCode;
using sessionlink::SharePacket;
using sessionlink::Succeed;

namespace {

// Whether the call's pinned session is live, with the thread's code set.
bool Live(const Pinned<ExportedSession>& session, const void* handle) {
    SetLastErrorCode(session ? SESSIONLINK_OK : RefusedHandle(handle));
    return static_cast<bool>(session);
}

// Packets that can never be delivered are refused at the post, not queued
// to vanish later: none at all, no destination or session name, a negative
// length, or a body length without a body.
bool Deliverable(const tagSharePacketData* packet) {
    return packet != nullptr && packet->destManager != nullptr && packet->sessionName != nullptr &&
           packet->dataLen >= 0 && (packet->dataLen == 0 || packet->data != nullptr);
}

// A post's common steps: the session live, the record deliverable, and,
// under the exception guard, the session's manager held from its stop (and
// so its deletion) until `post` has written, queued or refused the packet.
template <typename Post>
bool Posting(void* handle, const tagSharePacketData* packet, Post&& post) {
    Pinned<ExportedSession> session(handle);
    if (!session) return Fail(RefusedHandle(handle), false);
    if (!Deliverable(packet)) return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    return GuardExport(false, [&] {
        sessionlink::Session::PostScope scope(*session.Get());
        sessionlink::SessionManager* manager = scope.Manager();
        if (manager == nullptr) return Fail(SESSIONLINK_E_NOT_STARTED, false);
        return post(*manager);
    });
}

int CodeFor(sessionlink::WaitedPost outcome) {
    using sessionlink::WaitedPost;
    switch (outcome) {
        case WaitedPost::kWritten:
            return SESSIONLINK_OK;
        case WaitedPost::kTimedOut:
            return SESSIONLINK_E_TIMED_OUT;
        case WaitedPost::kBusy:
            return SESSIONLINK_E_BUSY;
        case WaitedPost::kGone:
            return SESSIONLINK_E_NO_SUCH_OBJECT;
        case WaitedPost::kTooLarge:
            return SESSIONLINK_E_INVALID_ARGUMENT;
        case WaitedPost::kCannotTell:
            return SESSIONLINK_E_RESOURCES;
        case WaitedPost::kStopped:
            break;
    }
    return SESSIONLINK_E_NOT_STARTED;
}

}  // namespace

extern "C" {

void* SESSIONLINK_CALL SessionCreate(void) {
    return GuardExport<void*>(nullptr, [] { return Succeed((new ExportedSession)->ToHandle()); });
}

void SESSIONLINK_CALL SessionDestroy(void* handle) {
    // The caller's reference, given up once: a second call on a session that
    // lives on (registered) must not take the manager's.
    Pinned<ExportedSession> session(handle);
    if (Live(session, handle) && session->MarkDestroyCalled()) session->Release();
}

bool SESSIONLINK_CALL SessionPostPacket(void* handle, const tagSharePacketData* packet) {
    return Posting(handle, packet, [&](sessionlink::SessionManager& manager) {
        // Written straight from the caller's bytes when nothing waits to be
        // sent; else queued as a packet of its own.
        if (manager.PostRecordAtOnce(*packet)) return Succeed(true);
        sessionlink::PacketPtr built = SharePacket::FromData(*packet);
        if (manager.PostPacket(std::move(built))) return Succeed(true);
        // Refused by a started manager: its outgoing list is at the cap.
        return Fail(manager.Started() ? SESSIONLINK_E_RESOURCES : SESSIONLINK_E_NOT_STARTED, false);
    });
}

bool SESSIONLINK_CALL SessionPostPacketWait(void* handle, const tagSharePacketData* packet,
                                            int timeoutMs) {
    if (timeoutMs == 0) return SessionPostPacket(handle, packet);
    // The wait looks at `started` at every try, so a Stop, which the post's
    // scope holds off, ends it within one.
    return Posting(handle, packet, [&](sessionlink::SessionManager& manager) {
        const sessionlink::WaitedPost outcome =
            sessionlink::PostWaitingForRoom(manager, *packet, timeoutMs);
        if (outcome == sessionlink::WaitedPost::kWritten) return Succeed(true);
        return Fail(CodeFor(outcome), false);
    });
}

void SESSIONLINK_CALL SessionSetUserData(void* handle, void* userData) {
    Pinned<ExportedSession> session(handle);
    if (Live(session, handle)) session->SetUserData(userData);
}

void SESSIONLINK_CALL SessionSetRecvPacketHandler(void* handle, RecvPacketHandler handler) {
    Pinned<ExportedSession> session(handle);
    if (Live(session, handle)) session->SetRecvHandler(handler);
}

void SESSIONLINK_CALL SessionSetSendFailHandler(void* handle, SendFailHandler handler) {
    Pinned<ExportedSession> session(handle);
    if (Live(session, handle)) session->SetSendFailHandler(handler);
}

void SESSIONLINK_CALL SessionSetUndeliveredHandler(void* handle, UndeliveredHandler handler) {
    Pinned<ExportedSession> session(handle);
    if (Live(session, handle)) session->SetUndeliveredHandler(handler);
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
