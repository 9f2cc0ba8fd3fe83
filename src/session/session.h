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
// manager stops, and a dispatch holds one while the session's handler runs.
//
// Posting threads reach the manager through `manager` without a lock. Each
// post is counted in `posts` for as long as it uses the manager it read, and
// MarkUnregistered, after clearing `manager`, waits until no post is counted:
// a manager that has unregistered its sessions is used by no post through
// them, so it may be freed. Both sides use sequentially consistent order
// (count then read; clear then read the count), so either the post sees the
// manager gone or the unregistration sees the post.
class Session {
  public:
    Session() = default;
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; disposes of the session when it was the last.
    // Returns the count left.
    int32_t Release();

    int32_t RefCount() const { return refCount.load(std::memory_order_relaxed); }
    bool Registered() const { return registered.load(std::memory_order_acquire); }
    SessionManager* Manager() const { return manager.load(std::memory_order_acquire); }
    // Only meaningful to the manager under its sessionLock.
    const std::string& SessionName() const { return sessionName; }

    // Called by the manager, under its sessionLock. MarkUnregistered returns
    // once no post through the session uses the manager any more.
    void MarkRegistered(SessionManager* owner, const std::string& name);
    void MarkUnregistered();

    // A post through the session: holds off MarkUnregistered (and so the
    // manager's stop and deletion) while it lives. Manager() is the manager
    // to post to, or null when the session is not registered; it stays valid
    // until the scope ends. Two atomic operations, no lock.
    class PostScope {
      public:
        explicit PostScope(Session& session) : session(session) {
            session.posts.fetch_add(1, std::memory_order_seq_cst);
            manager = session.registered.load(std::memory_order_seq_cst)
                          ? session.manager.load(std::memory_order_seq_cst)
                          : nullptr;
        }
        ~PostScope() { session.posts.fetch_sub(1, std::memory_order_release); }
        PostScope(const PostScope&) = delete;
        PostScope& operator=(const PostScope&) = delete;

        SessionManager* Manager() const { return manager; }

      private:
        Session& session;
        SessionManager* manager;
    };

    void SetUserData(void* value) { userData.store(value, std::memory_order_relaxed); }
    void SetRecvHandler(RecvPacketHandler handler) {
        recvHandler.store(handler, std::memory_order_relaxed);
    }
    void SetSendFailHandler(::SendFailHandler handler) {
        sendFailHandler.store(handler, std::memory_order_relaxed);
    }
    // Also marks the process as one whose managers tell undelivered packets
    // (see AnyUndeliveredHandler).
    void SetUndeliveredHandler(::UndeliveredHandler handler) {
        undeliveredHandler.store(handler, std::memory_order_relaxed);
        if (handler != nullptr) anyUndeliveredHandler.store(true, std::memory_order_relaxed);
    }
    ::UndeliveredHandler UndeliveredHandler() const {
        return undeliveredHandler.load(std::memory_order_relaxed);
    }
    // Whether any session of the process has ever set an undelivered-packet
    // handler: until then a manager raises no notice for a dropped packet,
    // and a drop costs nothing more than its count.
    static bool AnyUndeliveredHandler() {
        return anyUndeliveredHandler.load(std::memory_order_relaxed);
    }
    void* UserData() const { return userData.load(std::memory_order_relaxed); }
    // True the first time only: whether this session's first packet or
    // notice dropped for want of user data or a handler is to be told.
    bool FirstDropForNoHandler() {
        return !toldNoHandler.exchange(true, std::memory_order_relaxed);
    }
    RecvPacketHandler RecvHandler() const { return recvHandler.load(std::memory_order_relaxed); }
    // ::SendFailHandler is the header's type, which this getter's name hides
    // inside the class.
    ::SendFailHandler SendFailHandler() const {
        return sendFailHandler.load(std::memory_order_relaxed);
    }

  protected:
    // What the last release does: deletes the session. A session behind a
    // handle lets the handle's registry free it once no call uses it.
    virtual void Dispose() { delete this; }

  private:
    std::atomic<int32_t> refCount{1};
    std::atomic<bool> registered{false};
    std::atomic<SessionManager*> manager{nullptr};
    std::atomic<int32_t> posts{0};  // posts in flight, see PostScope
    std::string sessionName;
    std::atomic<void*> userData{nullptr};
    std::atomic<RecvPacketHandler> recvHandler{nullptr};
    std::atomic<::SendFailHandler> sendFailHandler{nullptr};
    std::atomic<::UndeliveredHandler> undeliveredHandler{nullptr};
    static inline std::atomic<bool> anyUndeliveredHandler{false};
    std::atomic<bool> toldNoHandler{false};
};

}  // namespace sessionlink
