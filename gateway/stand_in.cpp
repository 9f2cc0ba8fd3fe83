#include "stand_in.h"

#include <utility>

namespace sessionlink::gateway {

StandIn::StandIn(std::string name, std::string peer, std::string remote, PacketHandler onPacket,
                 FailHandler onFail)
    : name(std::move(name)),
      peer(std::move(peer)),
      remote(std::move(remote)),
      onPacket(std::move(onPacket)),
      onFail(std::move(onFail)) {}

// Stopping here, before the members are destroyed, keeps the handlers and the session map in place
// while the manager winds down.
StandIn::~StandIn() {
    Stop();
}

bool StandIn::Start(std::string& error) {
    if (manager) return true;
    manager = SessionManagerCreate();
    if (!manager) {
        error = SessionLinkErrorString(SessionLinkGetLastError());
        return false;
    }
    if (!SessionManagerStart(manager, name.c_str())) {
        // The error is read before the manager is destroyed, so that it is still the one from the
        // failed start. Clearing the pointer afterwards lets Start be tried again.
        error = SessionLinkErrorString(SessionLinkGetLastError());
        SessionManagerDestroy(manager);
        manager = nullptr;
        return false;
    }
    return true;
}

void StandIn::Stop() {
    if (!manager) return;
    SessionManagerStop(manager);
    SessionManagerWaitForEnd(manager);
    SessionManagerDestroy(manager);
    manager = nullptr;
    // The registrations ended with the run; the caller's references go here.
    for (auto& entry : sessions) SessionDestroy(entry.second);
    sessions.clear();
}

// True once the session is registered with the running manager. A failed attempt is not stored, so
// the next call tries afresh.
bool StandIn::EnsureSession(const std::string& session) {
    if (!manager) return false;
    if (sessions.count(session)) return true;
    void* s = SessionCreate();
    if (!s) return false;
    // The user data and handlers are set before registration, so a packet that arrives right after
    // it finds them. The library keeps this pointer, so the object must stay at its address while
    // sessions exist.
    SessionSetUserData(s, this);
    SessionSetRecvPacketHandler(s, &StandIn::OnPacket);
    SessionSetSendFailHandler(s, &StandIn::OnFail);
    if (!SessionManagerInitSession(manager, s, session.c_str())) {
        SessionDestroy(s);
        return false;
    }
    sessions[session] = s;
    return true;
}

bool StandIn::Post(const std::string& dest, const std::string& session, int msgType,
                   const std::string& body) {
    if (!EnsureSession(session)) return false;
    // The packet only points at the caller's strings, which have to outlive the call. An empty
    // body goes as a null pointer with length 0.
    tagSharePacketData packet{};
    packet.version = 1;
    packet.destManager = dest.c_str();
    packet.sessionName = session.c_str();
    packet.msgType = msgType;
    packet.dataLen = static_cast<int>(body.size());
    packet.data =
        body.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(body.data()));
    return SessionPostPacket(sessions[session], &packet);
}

int StandIn::PostWait(const std::string& dest, const std::string& session, int msgType,
                      const std::string& body, int timeoutMs) {
    // This code also covers a session that could not be created or registered, not just a manager
    // that is not running.
    if (!EnsureSession(session)) return SESSIONLINK_E_NOT_STARTED;
    tagSharePacketData packet{};
    packet.version = 1;
    packet.destManager = dest.c_str();
    packet.sessionName = session.c_str();
    packet.msgType = msgType;
    packet.dataLen = static_cast<int>(body.size());
    packet.data =
        body.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(body.data()));
    if (SessionPostPacketWait(sessions[session], &packet, timeoutMs)) return SESSIONLINK_OK;
    // Read straight after the failed post, before another library call can replace it.
    return SessionLinkGetLastError();
}

bool StandIn::DestStats(const std::string& dest, SessionManagerDestStats& stats) const {
    if (!manager) return false;
    // Clears old figures and fills in size before the call. Without a manager, stats is left as it
    // was.
    stats = SessionManagerDestStats{};
    stats.size = sizeof stats;
    return SessionManagerGetDestStats(manager, dest.c_str(), &stats);
}

// Each Start creates a new manager, so a descriptor from before a Stop must not be kept.
int StandIn::DispatchFd() const {
    return manager ? SessionManagerGetDispatchFd(manager) : -1;
}

void StandIn::Dispatch() {
    if (manager) SessionManagerDispatch(manager, 0);
}

void SESSIONLINK_CALL StandIn::OnPacket(void* self, const tagSharePacketData* packet) {
    auto* standIn = static_cast<StandIn*>(self);
    standIn->onPacket(*standIn, *packet);
}

void SESSIONLINK_CALL StandIn::OnFail(void* self, const char* manager) {
    auto* standIn = static_cast<StandIn*>(self);
    // A null name becomes an empty one, since a std::string cannot be built from a null pointer.
    standIn->onFail(*standIn, manager ? manager : "");
}

}  // namespace sessionlink::gateway
