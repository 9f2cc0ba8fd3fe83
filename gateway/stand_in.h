#pragma once

#include <sessionlink/sessionlink.h>

#include <functional>
#include <map>
#include <string>

namespace sessionlink::gateway {

// A local manager that stands for one on the other side of a link: posts to
// it are handed to onPacket, and the gateway posts from it what arrives from
// that remote manager, so that srcManager names something a handler can
// answer. It registers a session per session name it is given (a manager
// takes packets only for sessions registered in it). Made, started, stopped
// and destroyed on the gateway's one thread, which is also its owner thread:
// its handlers run inside Dispatch on that thread.
class StandIn {
  public:
    using PacketHandler = std::function<void(StandIn&, const tagSharePacketData&)>;
    using FailHandler = std::function<void(StandIn&, const std::string& manager)>;

    StandIn(std::string name, std::string peer, std::string remote, PacketHandler onPacket,
            FailHandler onFail);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Starts the manager under name(); false with `error` set when the
    // library refuses (the name in use by a local manager, say).
    bool Start(std::string& error);
    // Stops and destroys the manager: local senders then get the library's
    // send-failure notices for it.
    void Stop();
    bool Running() const { return manager != nullptr; }

    bool EnsureSession(const std::string& session);
    // Posts from this stand-in without waiting (the library's send worker
    // writes it, or drops it at a full ring); false when the library refused.
    bool Post(const std::string& dest, const std::string& session, int msgType,
              const std::string& body);
    // Posts from this stand-in and waits up to timeoutMs for room in the
    // destination's ring: SESSIONLINK_OK once written, else the library's
    // error code (SESSIONLINK_E_TIMED_OUT or _BUSY: no room yet).
    int PostWait(const std::string& dest, const std::string& session, int msgType,
                 const std::string& body, int timeoutMs);
    // This stand-in's view of dest's ring; false when it has none yet.
    bool DestStats(const std::string& dest, SessionManagerDestStats& stats) const;
    int DispatchFd() const;
    void Dispatch();

    const std::string& Name() const { return name; }
    const std::string& Peer() const { return peer; }
    const std::string& Remote() const { return remote; }

  private:
    static void SESSIONLINK_CALL OnPacket(void* self, const tagSharePacketData* packet);
    static void SESSIONLINK_CALL OnFail(void* self, const char* manager);

    std::string name;
    std::string peer;
    std::string remote;
    PacketHandler onPacket;
    FailHandler onFail;
    void* manager = nullptr;
    std::map<std::string, void*> sessions;
};

}  // namespace sessionlink::gateway
