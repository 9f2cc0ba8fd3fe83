#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sessionlink/sessionlink.h"

namespace sessionlink {

class SessionManager;

// A caller's named endpoint. Its registration fields (registered, manager,
// sessionName) are written only by its manager under that manager's
// sessionLock; the handler fields by the caller. Reference counted: the
// caller holds one from SessionCreate, a registration holds another until its
// manager stops.
class Session {
  public:
    Session() = default;
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; deletes the session when it was the last. Returns
    // the count left.
    int32_t Release();

    int32_t RefCount() const { return refCount.load(std::memory_order_relaxed); }
    bool Registered() const { return registered.load(std::memory_order_acquire); }
    SessionManager* Manager() const { return manager.load(std::memory_order_acquire); }
    // Only meaningful to the manager under its sessionLock.
    const std::string& SessionName() const { return sessionName; }

    // Called by the manager, under its sessionLock.
    void MarkRegistered(SessionManager* owner, const std::string& name);
    void MarkUnregistered();

    void SetUserData(void* value) { userData.store(value, std::memory_order_relaxed); }
    void SetRecvHandler(RecvPacketHandler handler) {
        recvHandler.store(handler, std::memory_order_relaxed);
    }
    void SetSendFailHandler(SendFailHandler handler) {
        sendFailHandler.store(handler, std::memory_order_relaxed);
    }
    void* UserData() const { return userData.load(std::memory_order_relaxed); }
    RecvPacketHandler RecvHandler() const { return recvHandler.load(std::memory_order_relaxed); }
    SendFailHandler SendFailHandlerFn() const {
        return sendFailHandler.load(std::memory_order_relaxed);
    }

  private:
    std::atomic<int32_t> refCount{1};
    std::atomic<bool> registered{false};
    std::atomic<SessionManager*> manager{nullptr};
    std::string sessionName;
    std::atomic<void*> userData{nullptr};
    std::atomic<RecvPacketHandler> recvHandler{nullptr};
    std::atomic<SendFailHandler> sendFailHandler{nullptr};
};

}  // namespace sessionlink
