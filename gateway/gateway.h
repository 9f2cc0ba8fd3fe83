#pragma once

#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <deque>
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
//
// Floods: a packet from a peer whose local destination's ring is full waits
// in a backlog of its own (sender stand-in, destination), up to
// post_wait_ms, and is written as room comes; past that it is dropped and
// counted (dest-slow). While a backlog is long the peer is told to hold back
// that destination (a hold frame): it stops taking packets from its stand-in
// for it, whose ring then fills, so that local senders there feel the
// destination's pace (a post that waits for room waits; one that does not is
// dropped and counted by their library). The other destinations on the link
// go on: nothing waits on the gateway's thread for more than a millisecond.
//
// Packets taken from the stand-ins in one pass go to each peer as one batch
// message (a frame of many packets) when the peer speaks batches (it has
// sent a hold frame, as every gateway that decodes batches does each
// heartbeat), else one message each.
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
        uint64_t destSlow = 0;     // waited post_wait_ms, or past the backlog's cap
    };
    struct ImportState;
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
        std::set<std::string> running;     // its exports that run, as last heard
        std::set<std::string> senders;     // local managers that posted to it
        std::set<std::string> heldByPeer;  // its managers it asks us to hold back
        bool speaksBatches = false;        // it sent a hold frame
        // Our link epoch towards it (our heartbeat sequence when the link
        // last came up), in our holds and batches; and the highest of its
        // own that its holds told since we last lost the link. A batch of
        // an older epoch waited in a connection from before the loss: ZeroMQ
        // may hand it over after frames of the new connection.
        uint32_t epoch = 0;
        uint32_t peerEpoch = 0;
        std::vector<unsigned char> batch;  // packets taken this pass, not sent yet
        uint32_t batchCount = 0;
        std::vector<ImportState*> batchImports;  // each packet's import, or null
        std::set<std::string> holdSent;          // our managers we last asked it to hold back
        uint64_t batchesSent = 0;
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

    // A packet from a peer that waits for room in its destination's ring.
    struct Pending {
        std::string session;
        int32_t msgType = 0;
        std::string body;
        Clock::time_point deadline;
    };
    struct Backlog {
        PeerState* peer = nullptr;
        ImportState* imp = nullptr;  // when the sender is an import's stand-in
        std::string standIn;         // the sender here, by name
        std::string dest;
        std::deque<Pending> packets;
        size_t bytes = 0;
        bool holding = false;  // the peer was asked to hold dest back
    };

    PeerState* FindPeer(const std::string& name);
    StandIn* FindStandIn(const std::string& name);
    // Writes from `from` to dest, or queues the packet behind the ones that
    // wait for the same (sender, destination); counts what is dropped.
    void Deliver(PeerState& peer, ImportState* imp, StandIn& from, const PacketFrame& frame);
    // Writes what waits as room comes, drops what waited too long; true
    // while anything still waits.
    bool DrainBacklogs();
    void UpdateHolds();
    void SendHold(PeerState& peer);
    void HandleHold(PeerState& peer, const HoldFrame& frame);
    // Sends each peer the packets queued for it this pass.
    void FlushBatches();
    void FlushBatch(PeerState& peer);
    bool Held(const StandIn& standIn);
    ImportState* FindImport(const std::string& peer, const std::string& remote);
    bool OwnManager(const std::string& name) const;
    void OnLocalPacket(StandIn& standIn, const tagSharePacketData& packet);
    void OnLocalFail(StandIn& standIn, const std::string& manager);
    bool SendFrame(PeerState& peer, const std::vector<unsigned char>& frame, Drops& drops);
    // Sends msg and gives it up, sent or not (a drop is counted in drops).
    bool SendMessage(PeerState& peer, zmq_msg_t& msg, Drops& drops);
    void ReceiveFrames();
    void HandlePacket(PeerState& peer, const PacketFrame& frame);
    void HandleHeartbeat(PeerState& peer, const HeartbeatFrame& frame,
                         Clock::time_point receivedAt);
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
    // By "<sender stand-in>\n<destination>"; an entry lives while packets wait.
    std::map<std::string, Backlog> backlogs;
    size_t backlogBytes = 0;  // of all backlogs together
    uint64_t heartbeatSequence = 0;
    std::vector<std::string> runningExports;  // as the last heartbeat's look found
    Clock::time_point started;
    Clock::time_point nextTick;
};

}  // namespace sessionlink::gateway
