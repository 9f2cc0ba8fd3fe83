#pragma once

#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "gateway_config.h"
#include "stand_in.h"

namespace sessionlink::gateway {

// One gateway: a ROUTER that peers' DEALERs send to, a DEALER to each peer,
// a stand-in manager per import (running while the remote manager runs and
// the link is up) and per remote sender that posted to an export. Everything
// runs on the thread that calls Run(): the ZeroMQ sockets, the managers'
// dispatch descriptors and the timers share one zmq_poll, so no lock is
// needed anywhere.
//
// A packet crosses at most one link: what the gateway posted from one of its
// own stand-ins is never sent on again (the stand-in's handler drops a packet
// whose srcManager is a manager of this gateway).
class Gateway {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Gateway(GatewayConfig config);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Binds and connects; false with `error` set when that fails.
    bool Open(std::string& error);
    // Serves until *stop becomes true (a signal handler sets it).
    void Run(const volatile bool* stop);
    // The counters, as text or as one JSON object.
    std::string Status(bool json) const;

  private:
    struct Drops {
        uint64_t linkDown = 0;     // the link was down (no connected peer)
        uint64_t highWater = 0;    // the peer's send queue was at send_hwm
        uint64_t loop = 0;         // sent by this gateway's own stand-in
        uint64_t notExported = 0;  // a destination the receiver does not export
        uint64_t postFailed = 0;   // the library refused the local post
        uint64_t destGone = 0;     // the local destination was not running
        uint64_t tooMany = 0;      // reply stand-ins at their cap
    };
    struct PeerState {
        PeerConfig config;
        void* dealer = nullptr;
        bool up = false;
        bool everHeard = false;
        Clock::time_point lastHeartbeat;
        uint32_t lastSequence = 0;  // of its last heartbeat, echoed in ours
        // Our heartbeat sequence when the link was last lost: it is up again
        // only once the peer has heard a later one, so frames that waited
        // in the connection's buffers from before never bring it back.
        uint64_t downAtSequence = 0;
        std::set<std::string> running;  // its exports that run, as last heard
        std::set<std::string> senders;  // local managers that posted to it
        uint64_t framesSent = 0;
        uint64_t framesReceived = 0;
        uint64_t forwardedOut = 0;
        uint64_t forwardedIn = 0;
        uint64_t heartbeatsReceived = 0;
        uint64_t linkDowns = 0;
        Drops dropped;
    };
    struct ImportState {
        ImportConfig config;
        std::unique_ptr<StandIn> standIn;
        std::string state;  // why the stand-in runs or not
        uint64_t forwarded = 0;
        uint64_t replies = 0;
        uint64_t starts = 0;
        Drops dropped;
    };

    PeerState* FindPeer(const std::string& name);
    ImportState* FindImport(const std::string& peer, const std::string& remote);
    bool OwnManager(const std::string& name) const;
    void OnLocalPacket(StandIn& standIn, const tagSharePacketData& packet);
    void OnLocalFail(StandIn& standIn, const std::string& manager);
    bool SendFrame(PeerState& peer, const std::vector<unsigned char>& frame, Drops& drops);
    // Sends msg and gives it up, sent or not (a drop is counted in drops).
    bool SendMessage(PeerState& peer, zmq_msg_t& msg, Drops& drops);
    void ReceiveFrames();
    void HandlePacket(PeerState& peer, const PacketFrame& frame);
    void HandleHeartbeat(PeerState& peer, const HeartbeatFrame& frame);
    void ServeZap();
    void ServeControl();
    // Sends the peer a heartbeat; `look` checks the exports first (else the
    // last look's list is sent).
    void SendHeartbeat(PeerState& peer, bool look);
    void Tick();
    void LinkLost(PeerState& peer, const std::string& why);
    // Declares lost every link silent for dead_after_ms; true if one was.
    bool CheckSilence();
    void Reconcile();
    void Log(const std::string& line) const;

    GatewayConfig config;
    void* context = nullptr;
    void* router = nullptr;
    void* zap = nullptr;
    void* control = nullptr;
    void* checker = nullptr;  // an unstarted manager, for CheckDestActive
    std::vector<std::unique_ptr<PeerState>> peers;
    std::vector<std::unique_ptr<ImportState>> imports;
    // Stand-ins for remote senders, by "<peer>:<manager>" (their name).
    std::map<std::string, std::unique_ptr<StandIn>> replyStandIns;
    std::map<std::string, uint64_t> rejected;  // frames refused before any peer was known
    uint64_t heartbeatSequence = 0;
    std::vector<std::string> runningExports;  // as the last heartbeat's look found
    Clock::time_point started;
    Clock::time_point nextTick;
};

}  // namespace sessionlink::gateway
