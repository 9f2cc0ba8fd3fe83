#include "gateway.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace sessionlink::gateway {

namespace {

// Reply stand-ins and learnt senders are made on a peer's word: both are
// capped so that a peer cannot make this gateway grow without bound.
constexpr size_t kMaxReplyStandIns = 256;
// Past this number a new sender's packets still go out, but it is not noted, so replies to it are
// refused unless it is exported.
constexpr size_t kMaxSendersPerPeer = 4096;
// Frames taken from the ROUTER per pass, so that dispatch and timers keep
// their turn under a flood.
constexpr int kFramesPerPass = 1024;
// A backlog past either mark asks its peer to hold the destination back; one
// back under both low marks lets it go again. Past a cap a packet is dropped
// (dest-slow): what a peer sent before it heard the hold is held, a peer that
// ignores holds is not.
constexpr size_t kHoldPackets = 256;
constexpr size_t kHoldBytes = 1 << 20;
// The gap between the marks stops a hold from flickering: a backlog that swings between 250 and
// 260 packets stays held until it falls to 32, rather than sending a new hold frame at each swing.
constexpr size_t kReleasePackets = 32;
constexpr size_t kReleaseBytes = 128 << 10;
constexpr size_t kBacklogCapPackets = 65536;
constexpr size_t kBacklogCapBytes = 64 << 20;
// Four backlogs at their own cap of 64 MiB use this up.
constexpr size_t kAllBacklogsCapBytes = 256 << 20;
// A post from the gateway's thread waits at most this long for room (the
// other destinations wait meanwhile).
constexpr int kPostWaitSliceMs = 1;

long long MsSince(Gateway::Clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Gateway::Clock::now() - then)
        .count();
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void SetInt(void* socket, int option, int value) {
    zmq_setsockopt(socket, option, &value, sizeof value);
}

// The two errors that mean "try again later". With any other error the packet is finished,
// delivered or counted as dropped.
bool NoRoomYet(int error) {
    return error == SESSIONLINK_E_TIMED_OUT || error == SESSIONLINK_E_BUSY;
}

// ZeroMQ calls this when it is done with a message, possibly on a thread of its own, so it must
// not touch the gateway. The hint is the vector that owns the bytes.
void FreeBuffer(void*, void* hint) {
    delete static_cast<std::vector<unsigned char>*>(hint);
}

// Does not wait. On false, out and more keep their old values, so callers set more beforehand.
bool RecvPart(void* socket, std::string& out, bool& more) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&msg);
        return false;
    }
    out.assign(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
    return true;
}

}  // namespace

Gateway::Gateway(GatewayConfig configIn) : config(std::move(configIn)) {
    started = Clock::now();
    nextTick = started;
    // Reads config, not configIn, which has been moved from.
    for (const PeerConfig& p : config.peers) {
        auto peer = std::make_unique<PeerState>();
        peer->config = p;
        peers.push_back(std::move(peer));
    }
    for (const ImportConfig& imp : config.imports) {
        auto state = std::make_unique<ImportState>();
        state->config = imp;
        state->state = "link down";
        state->standIn = std::make_unique<StandIn>(
            imp.localName, imp.peer, imp.remoteName,
            [this](StandIn& s, const tagSharePacketData& p) { OnLocalPacket(s, p); },
            [this](StandIn& s, const std::string& m) { OnLocalFail(s, m); });
        imports.push_back(std::move(state));
    }
}

Gateway::~Gateway() {
    // Stand-ins first, so that local senders learn at once that the remote
    // managers are out of reach; then the sockets, without lingering.
    for (auto& imp : imports) imp->standIn->Stop();
    replyStandIns.clear();
    if (checker) SessionManagerDestroy(checker);
    for (auto& peer : peers)
        if (peer->dealer) zmq_close(peer->dealer);
    if (router) zmq_close(router);
    if (zap) zmq_close(zap);
    if (control) zmq_close(control);
    // Comes last because it waits until the context's sockets are closed.
    if (context) zmq_ctx_term(context);
}

void Gateway::Log(const std::string& line) const {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::fprintf(stderr, "%s sessionlink-gateway %s: %s\n", stamp, config.name.c_str(),
                 line.c_str());
    std::fflush(stderr);
}

// On failure sets error and returns false, leaving what was already made to the destructor. The
// returns use the comma operator: the text is assigned, then false is the value.
bool Gateway::Open(std::string& error) {
    checker = SessionManagerCreate();
    if (!checker) return error = "cannot make a session manager", false;
    context = zmq_ctx_new();
    if (!context) return error = "cannot make a ZeroMQ context", false;
    if (config.Curve()) {
        // The ZAP handler must be bound before the ROUTER takes a handshake:
        // it is what refuses a peer whose key is not configured.
        zap = zmq_socket(context, ZMQ_REP);
        // The ZAP protocol fixes this address, and inproc reaches only sockets of the same
        // context, so the handler shares the ROUTER's.
        if (zmq_bind(zap, "inproc://zeromq.zap.01") != 0)
            return error = std::string("ZAP handler: ") + zmq_strerror(errno), false;
    }
    router = zmq_socket(context, ZMQ_ROUTER);
    SetInt(router, ZMQ_LINGER, 0);
    // Options such as this one apply to later binds and connects, so they are set before zmq_bind.
    SetInt(router, ZMQ_RCVHWM, config.sendHwm);
    SetInt(router, ZMQ_HEARTBEAT_IVL, config.heartbeatMs);
    // ZeroMQ's own verdict on a connection comes after the gateway's on the
    // link: a connection it ends takes with it the frames that waited in it,
    // and the gateway could not then see them (and drop them as link-down)
    // when a held-up peer wakes.
    SetInt(router, ZMQ_HEARTBEAT_TIMEOUT, 2 * config.deadAfterMs);
    if (config.Curve()) {
        SetInt(router, ZMQ_CURVE_SERVER, 1);
        // A key in Z85 text is 40 characters; 41 takes in the closing null. The domain below is
        // passed as its 19 characters, without one.
        zmq_setsockopt(router, ZMQ_CURVE_SECRETKEY, config.curveSecret.c_str(), 41);
        zmq_setsockopt(router, ZMQ_ZAP_DOMAIN, "sessionlink-gateway", 19);
    }
    if (zmq_bind(router, config.listen.c_str()) != 0)
        return error = "cannot listen on " + config.listen + ": " + zmq_strerror(errno), false;
    for (auto& peer : peers) {
        void* dealer = zmq_socket(context, ZMQ_DEALER);
        // Stored at once, so that the destructor closes it even if a later step fails.
        peer->dealer = dealer;
        SetInt(dealer, ZMQ_LINGER, 0);
        SetInt(dealer, ZMQ_SNDHWM, config.sendHwm);
        // Queue nothing for a peer that is not connected: a post then is a
        // counted drop now, not a stale packet delivered minutes later.
        SetInt(dealer, ZMQ_IMMEDIATE, 1);
        // After failed attempts the pause grows from 100 ms to at most 5 s.
        SetInt(dealer, ZMQ_RECONNECT_IVL, 100);
        SetInt(dealer, ZMQ_RECONNECT_IVL_MAX, 5000);
        SetInt(dealer, ZMQ_HEARTBEAT_IVL, config.heartbeatMs);
        SetInt(dealer, ZMQ_HEARTBEAT_TIMEOUT, 2 * config.deadAfterMs);
        if (config.Curve()) {
            zmq_setsockopt(dealer, ZMQ_CURVE_SERVERKEY, peer->config.publicKey.c_str(), 41);
            zmq_setsockopt(dealer, ZMQ_CURVE_PUBLICKEY, config.curvePublic.c_str(), 41);
            zmq_setsockopt(dealer, ZMQ_CURVE_SECRETKEY, config.curveSecret.c_str(), 41);
        }
        // Returns before any connection exists: a failure here means an endpoint ZeroMQ cannot
        // use, not a peer that is away.
        if (zmq_connect(dealer, peer->config.endpoint.c_str()) != 0)
            return error = "cannot connect to " + peer->config.name + " at " +
                           peer->config.endpoint + ": " + zmq_strerror(errno),
                   false;
    }
    if (!config.control.empty()) {
        control = zmq_socket(context, ZMQ_REP);
        SetInt(control, ZMQ_LINGER, 0);
        if (zmq_bind(control, config.control.c_str()) != 0)
            return error = "cannot bind control " + config.control + ": " + zmq_strerror(errno),
                   false;
    }
    std::ostringstream line;
    line << "listening on " << config.listen << (config.Curve() ? " (CURVE)" : "") << ", "
         << peers.size() << " peer(s), " << config.exports.size() << " export(s), "
         << imports.size() << " import(s)";
    Log(line.str());
    return true;
}

Gateway::PeerState* Gateway::FindPeer(const std::string& name) {
    for (auto& peer : peers)
        if (peer->config.name == name) return peer.get();
    return nullptr;
}

Gateway::ImportState* Gateway::FindImport(const std::string& peer, const std::string& remote) {
    for (auto& imp : imports)
        if (imp->config.peer == peer && imp->config.remoteName == remote) return imp.get();
    return nullptr;
}

bool Gateway::OwnManager(const std::string& name) const {
    if (replyStandIns.count(name)) return true;
    return std::any_of(imports.begin(), imports.end(),
                       [&](const auto& imp) { return imp->config.localName == name; });
}

void Gateway::OnLocalPacket(StandIn& standIn, const tagSharePacketData& packet) {
    PeerState* peer = FindPeer(standIn.Peer());
    ImportState* imp = FindImport(standIn.Peer(), standIn.Remote());
    if (imp && imp->standIn.get() != &standIn) imp = nullptr;
    Drops& drops = imp ? imp->dropped : peer->dropped;
    const std::string src = packet.srcManager ? packet.srcManager : "";
    if (OwnManager(src)) {
        ++drops.loop;
        return;
    }
    if (!peer->up) {
        ++drops.linkDown;
        return;
    }
    // Holds views into config.name, src and the packet, so it must be encoded before this method
    // returns, as both ways below do.
    PacketView frame;
    frame.fromGateway = config.name;
    frame.srcManager = src;
    frame.destManager = standIn.Remote();
    frame.sessionName = packet.sessionName ? packet.sessionName : "";
    frame.msgType = packet.msgType;
    if (packet.dataLen > 0 && packet.data)
        frame.body = std::string_view(reinterpret_cast<const char*>(packet.data),
                                      static_cast<size_t>(packet.dataLen));
    // The receiver's decoder refuses empty names, and inside a batch one such packet would cost
    // all the others.
    if (frame.srcManager.empty() || frame.sessionName.empty()) {
        ++drops.postFailed;
        return;
    }
    // Lets HandlePacket admit replies to this manager even if it is not exported. LinkLost clears
    // the list.
    if (peer->senders.size() < kMaxSendersPerPeer) peer->senders.insert(src);
    // A batch is cut before it would pass 262144 bytes: with 262000 in it, a packet frame of 200
    // makes 262000 + 4 + 200 = 262204, so the batch leaves first. An empty batch is not cut, so a
    // packet above the limit travels in a batch by itself.
    if (peer->speaksBatches) {
        // Sent with the others of this pass (FlushBatches), or now if the
        // batch is full.
        if (peer->batchCount > 0 &&
            peer->batch.size() + 4 + PacketFrameSize(frame) > kMaxBatchBytes)
            FlushBatch(*peer);
        if (peer->batchCount == 0) BeginBatch(peer->batch, config.name, peer->epoch);
        AppendBatchPacket(peer->batch, frame);
        ++peer->batchCount;
        // One entry for each packet, null when no import is concerned, so that FlushBatch can
        // count the outcome in the right place.
        peer->batchImports.push_back(imp);
        return;
    }
    // Encoded straight into the message ZeroMQ sends: no copy on the way.
    zmq_msg_t msg;
    if (zmq_msg_init_size(&msg, PacketFrameSize(frame)) != 0) {
        ++drops.postFailed;
        return;
    }
    EncodePacketFrameInto(frame, static_cast<unsigned char*>(zmq_msg_data(&msg)));
    if (!SendMessage(*peer, msg, drops)) return;
    ++peer->forwardedOut;
    if (imp) ++imp->forwarded;
}

// Sends the queued packets as one message and then books the result for each of them, since they
// succeed or fail together.
void Gateway::FlushBatch(PeerState& peer) {
    if (peer.batchCount == 0) return;
    const uint32_t count = peer.batchCount;
    // The peer's batch state is emptied before sending; the next packet starts with BeginBatch and
    // a new count.
    peer.batchCount = 0;
    std::vector<ImportState*> imps;
    imps.swap(peer.batchImports);
    // Even one packet goes as a batch: the batch carries the link's epoch.
    EndBatch(peer.batch, config.name, count);
    // The buffer goes to ZeroMQ as it is and is freed by it.
    auto* buffer = new std::vector<unsigned char>();
    // Swapped before the message is made, so that the data pointer given to ZeroMQ is that of the
    // vector it will free.
    buffer->swap(peer.batch);
    zmq_msg_t msg;
    const bool made =
        zmq_msg_init_data(&msg, buffer->data(), buffer->size(), FreeBuffer, buffer) == 0;
    // Without a message ZeroMQ has not taken the buffer. Once the message is made, FreeBuffer
    // releases it, also when sending fails, because SendMessage then closes the message.
    if (!made) delete buffer;
    ++peer.batchesSent;
    // Thrown away: SendMessage counts one drop for a message, while the loop below counts one for
    // each packet, so a lost batch of 100 adds 100.
    Drops lost;
    const bool sent = made && SendMessage(peer, msg, lost);
    for (ImportState* imp : imps) {
        Drops& drops = imp ? imp->dropped : peer.dropped;
        if (sent) {
            ++peer.forwardedOut;
            if (imp) ++imp->forwarded;
        } else if (!made) {
            ++drops.postFailed;
        } else if (peer.up) {
            ++drops.highWater;
        } else {
            ++drops.linkDown;
        }
    }
}

void Gateway::FlushBatches() {
    for (auto& peer : peers) FlushBatch(*peer);
}

void Gateway::OnLocalFail(StandIn& standIn, const std::string&) {
    ImportState* imp = FindImport(standIn.Peer(), standIn.Remote());
    if (imp && imp->standIn.get() == &standIn) {
        ++imp->dropped.destGone;
    } else if (PeerState* peer = FindPeer(standIn.Peer())) {
        ++peer->dropped.destGone;
    }
}

bool Gateway::SendFrame(PeerState& peer, const std::vector<unsigned char>& frame, Drops& drops) {
    // Whatever this pass queued goes first, in the order it was taken.
    FlushBatch(peer);
    zmq_msg_t msg;
    if (zmq_msg_init_size(&msg, frame.size()) != 0) return false;
    if (!frame.empty()) std::memcpy(zmq_msg_data(&msg), frame.data(), frame.size());
    return SendMessage(peer, msg, drops);
}

// Takes the message over in both cases: ZeroMQ has it after a success, and it is closed here after
// a failure, so callers must not use it again. It does not wait, so a slow peer cannot stop the
// loop.
bool Gateway::SendMessage(PeerState& peer, zmq_msg_t& msg, Drops& drops) {
    if (zmq_msg_send(&msg, peer.dealer, ZMQ_DONTWAIT) >= 0) {
        ++peer.framesSent;
        return true;
    }
    zmq_msg_close(&msg);
    // With ZMQ_IMMEDIATE a missing connection and a full queue fail alike, so the link's state
    // decides which reason is counted.
    if (peer.up)
        ++drops.highWater;
    else
        ++drops.linkDown;
    return false;
}

// Takes up to kFramesPerPass messages, checks shape, encoding and sender in that order, and hands
// each accepted frame to the method for its kind. Messages beyond that stay in the socket, and the
// next poll reports them again.
void Gateway::ReceiveFrames() {
    for (int n = 0; n < kFramesPerPass; ++n) {
        // A ROUTER puts the connection's identity before the payload. It is read to get past it;
        // the sender is known by the gateway name in the frame.
        std::string identity;
        bool more = false;
        if (!RecvPart(router, identity, more)) return;
        if (!more) {
            ++rejected["no-payload"];
            continue;
        }
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, router, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&msg);
            return;
        }
        // A heartbeat counts from when it was taken from the socket, not from
        // when it was handled: a gateway held up in between finds the link
        // silent at the next frame.
        const Clock::time_point receivedAt = Clock::now();
        bool extra = zmq_msg_more(&msg) != 0;
        std::string userId;
        if (config.Curve()) {
            // The user name that ServeZap gave for this connection. It belongs to the message, so
            // it is copied before the message is closed.
            const char* id = zmq_msg_gets(&msg, "User-Id");
            userId = id ? id : "";
        }
        DecodedFrame decoded =
            DecodeFrame(static_cast<const unsigned char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
        zmq_msg_close(&msg);
        if (extra) {
            // One frame per message; drain and refuse the rest.
            std::string part;
            bool more2 = true;
            // ZeroMQ delivers a multipart message whole, so the rest is already here. Left unread,
            // its next part would be taken for the identity of a new message.
            while (more2 && RecvPart(router, part, more2)) {
            }
            ++rejected["extra-parts"];
            continue;
        }
        if (decoded.error != DecodeError::kNone) {
            // The old count is tested, so a reason is logged the first time and only counted after
            // that.
            if (rejected[DecodeErrorName(decoded.error)]++ == 0)
                Log(std::string("dropped a frame that does not decode (") +
                    DecodeErrorName(decoded.error) + "); such frames are counted");
            continue;
        }
        const std::string& from = decoded.kind == FrameKind::kPacket ? decoded.packet.fromGateway
                                  : decoded.kind == FrameKind::kHeartbeat
                                      ? decoded.heartbeat.fromGateway
                                  : decoded.kind == FrameKind::kHold ? decoded.hold.fromGateway
                                                                     : decoded.batchFrom;
        PeerState* peer = FindPeer(from);
        if (!peer) {
            if (rejected["unknown-peer"]++ == 0)
                Log("dropped a frame from '" + from + "', which is no configured peer");
            continue;
        }
        // ServeZap ties a key to a configured name; comparing that name with the frame's keeps one
        // peer from speaking as another.
        if (config.Curve() && userId != from) {
            if (rejected["wrong-identity"]++ == 0)
                Log("dropped a frame naming '" + from + "' sent with the key of '" + userId + "'");
            continue;
        }
        // Looked at before each frame, not once a pass: a gateway held up
        // in the middle of a pass (stopped, starved) would otherwise take the
        // heartbeats that waited meanwhile for fresh ones, keep the link up,
        // and deliver late the packets that waited with them.
        if (CheckSilence()) Reconcile();
        ++peer->framesReceived;
        switch (decoded.kind) {
            case FrameKind::kPacket:
                HandlePacket(*peer, decoded.packet);
                break;
            case FrameKind::kBatch:
                // For example, a batch stamped with epoch 20 that arrives after the peer announced
                // 57 is dropped whole, with one drop counted per packet.
                if (decoded.batchEpoch != peer->peerEpoch) {
                    peer->dropped.linkDown += decoded.batch.size();
                    break;
                }
                for (const PacketFrame& packet : decoded.batch) HandlePacket(*peer, packet);
                break;
            case FrameKind::kHeartbeat:
                HandleHeartbeat(*peer, decoded.heartbeat, receivedAt);
                break;
            case FrameKind::kHold:
                HandleHold(*peer, decoded.hold);
                break;
        }
    }
}

void Gateway::HandlePacket(PeerState& peer, const PacketFrame& frame) {
    const bool exported = std::find(config.exports.begin(), config.exports.end(),
                                    frame.destManager) != config.exports.end();
    // A reply goes only to a local manager that posted to this peer.
    const bool reply = peer.senders.count(frame.destManager) != 0;
    if (!peer.up) {
        ++peer.dropped.linkDown;
        return;
    }
    if (!exported && !reply) {
        ++peer.dropped.notExported;
        return;
    }
    StandIn* from = nullptr;
    ImportState* imp = FindImport(peer.config.name, frame.srcManager);
    if (imp) {
        if (!imp->standIn->Running()) {
            ++imp->dropped.linkDown;
            return;
        }
        from = imp->standIn.get();
        ++imp->replies;
    } else {
        const std::string name = peer.config.name + ":" + frame.srcManager;
        auto it = replyStandIns.find(name);
        if (it == replyStandIns.end()) {
            if (replyStandIns.size() >= kMaxReplyStandIns) {
                ++peer.dropped.tooMany;
                return;
            }
            auto standIn = std::make_unique<StandIn>(
                name, peer.config.name, frame.srcManager,
                [this](StandIn& s, const tagSharePacketData& p) { OnLocalPacket(s, p); },
                [this](StandIn& s, const std::string& m) { OnLocalFail(s, m); });
            std::string error;
            if (!standIn->Start(error)) {
                ++peer.dropped.postFailed;
                Log("cannot start stand-in " + name + ": " + error);
                return;
            }
            // Kept only after it has started, so that a failed start is tried again with the next
            // packet.
            it = replyStandIns.emplace(name, std::move(standIn)).first;
        }
        from = it->second.get();
    }
    Deliver(peer, imp, *from, frame);
}

StandIn* Gateway::FindStandIn(const std::string& name) {
    auto it = replyStandIns.find(name);
    if (it != replyStandIns.end()) return it->second.get();
    for (auto& imp : imports)
        if (imp->config.localName == name) return imp->standIn.get();
    return nullptr;
}

// Posts a packet to its local destination, waiting a moment at most. If there is no room, the
// packet opens a backlog for this pair of sender and destination, which DrainBacklogs works off
// later.
void Gateway::Deliver(PeerState& peer, ImportState* imp, StandIn& from, const PacketFrame& frame) {
    Drops& drops = imp ? imp->dropped : peer.dropped;
    if (config.postWaitMs == 0) {
        // Best effort, the fastest: the stand-in's send worker writes it or
        // drops it at a full ring (counted in the library's statistics of
        // the stand-in, not here), and nothing is held back.
        if (from.Post(frame.destManager, frame.sessionName, frame.msgType, frame.body))
            ++peer.forwardedIn;
        else
            ++drops.postFailed;
        return;
    }
    std::string key = from.Name();
    // The separator keeps pairs apart that would otherwise join to the same text, such as "ab"
    // with "c" and "a" with "bc".
    key += '\n';
    key += frame.destManager;
    auto it = backlogs.find(key);
    // Posted directly only while nothing waits for this pair. With a backlog open, a direct post
    // would overtake older packets, so the packet joins the end.
    if (it == backlogs.end()) {
        const int error = from.PostWait(frame.destManager, frame.sessionName, frame.msgType,
                                        frame.body, kPostWaitSliceMs);
        if (error == SESSIONLINK_OK) {
            ++peer.forwardedIn;
            return;
        }
        if (error == SESSIONLINK_E_NO_SUCH_OBJECT) {
            ++drops.destGone;
            return;
        }
        if (!NoRoomYet(error)) {
            ++drops.postFailed;
            return;
        }
        Backlog fresh;
        fresh.peer = &peer;
        fresh.imp = imp;
        fresh.standIn = from.Name();
        fresh.dest = frame.destManager;
        it = backlogs.emplace(key, std::move(fresh)).first;
    }
    Backlog& backlog = it->second;
    // Pop in DrainBacklogs subtracts this same sum; if the two differ, the totals drift and the
    // caps stop matching what is held.
    const size_t bytes = frame.body.size() + frame.sessionName.size();
    // When the total cap refuses the first packet of a new backlog, the backlog stays empty until
    // DrainBacklogs erases it.
    if (backlog.packets.size() >= kBacklogCapPackets || backlog.bytes + bytes > kBacklogCapBytes ||
        backlogBytes + bytes > kAllBacklogsCapBytes) {
        ++drops.destSlow;
        return;
    }
    backlog.packets.push_back(Pending{frame.sessionName, frame.msgType, frame.body,
                                      Clock::now() + std::chrono::milliseconds(config.postWaitMs)});
    backlog.bytes += bytes;
    backlogBytes += bytes;
    if (!backlog.holding && (backlog.packets.size() >= kHoldPackets || backlog.bytes >= kHoldBytes))
        backlog.holding = true;
}

// Goes through the backlogs, posting each one's packets oldest first until one finds no room.
// Returns whether anything still waits.
bool Gateway::DrainBacklogs() {
    // Read once for the pass. The same wait is added to each packet as it is queued, so the head
    // of a backlog is the first to expire.
    const Clock::time_point now = Clock::now();
    for (auto it = backlogs.begin(); it != backlogs.end();) {
        Backlog& b = it->second;
        Drops& drops = b.imp ? b.imp->dropped : b.peer->dropped;
        StandIn* from = FindStandIn(b.standIn);
        // Lowers both byte totals before the packet they are computed from goes. Needs a backlog
        // that is not empty.
        auto pop = [&] {
            const size_t bytes = b.packets.front().body.size() + b.packets.front().session.size();
            b.bytes -= bytes;
            backlogBytes -= bytes;
            b.packets.pop_front();
        };
        if (!from || !from->Running() || !b.peer->up) {
            // The sender's stand-in went with its link.
            drops.linkDown += b.packets.size();
            while (!b.packets.empty()) pop();
        }
        while (!b.packets.empty()) {
            Pending& head = b.packets.front();
            if (head.deadline < now) {
                ++drops.destSlow;
                pop();
                continue;
            }
            // Tried only when the ring has room for it, as far as this
            // stand-in last saw: a full ring costs no wait then.
            SessionManagerDestStats ring;
            // With a capacity of 1000 and 900 used, 100 are free; a body of 30, a session name of
            // 4 and a destination of 6 ask for 30 + 4 + 6 + 64 = 104, so the packet waits. The min
            // keeps the free space at zero if the used figure is above the capacity. With a
            // capacity of zero, PostWait decides.
            if (from->DestStats(b.dest, ring) && ring.ringCapacity != 0 &&
                ring.ringCapacity - std::min(ring.ringCapacity, ring.ringBytesUsed) <
                    head.body.size() + head.session.size() + b.dest.size() + 64)
                break;
            const int error =
                from->PostWait(b.dest, head.session, head.msgType, head.body, kPostWaitSliceMs);
            // The packet stays at the head for the next pass, which keeps the order, and the other
            // backlogs get their turn.
            if (NoRoomYet(error)) break;
            if (error == SESSIONLINK_OK)
                ++b.peer->forwardedIn;
            else if (error == SESSIONLINK_E_NO_SUCH_OBJECT)
                ++drops.destGone;
            else
                ++drops.postFailed;
            pop();
        }
        if (b.holding && b.packets.size() <= kReleasePackets && b.bytes <= kReleaseBytes)
            b.holding = false;
        if (b.packets.empty())
            it = backlogs.erase(it);
        else
            ++it;
    }
    return !backlogs.empty();
}

// Works out afresh which destinations each peer should hold, and sends a frame only when the set
// has changed. A destination with several senders stays held while any of their backlogs holds it;
// an erased backlog drops out and so releases it.
void Gateway::UpdateHolds() {
    for (auto& peer : peers) {
        std::set<std::string> want;
        for (const auto& entry : backlogs)
            if (entry.second.peer == peer.get() && entry.second.holding)
                want.insert(entry.second.dest);
        if (want != peer->holdSent) {
            peer->holdSent = std::move(want);
            Log("asking " + peer->config.name + " to hold back " +
                std::to_string(peer->holdSent.size()) + " destination(s)");
            SendHold(*peer);
        }
    }
}

void Gateway::SendHold(PeerState& peer) {
    HoldFrame hold;
    hold.fromGateway = config.name;
    hold.epoch = peer.epoch;
    hold.held.assign(peer.holdSent.begin(), peer.holdSent.end());
    // A lost hold needs no count, since Tick sends the list again.
    Drops ignored;
    SendFrame(peer, EncodeHoldFrame(hold), ignored);
}

// A hold frame is itself the sign that the peer reads batches, which is why the flag is set before
// anything else.
void Gateway::HandleHold(PeerState& peer, const HoldFrame& frame) {
    peer.speaksBatches = true;
    // The larger value wins, so a late hold cannot bring back an older epoch. LinkLost resets it
    // to 0, so a restarted peer may begin with a lower number.
    peer.peerEpoch = std::max(peer.peerEpoch, frame.epoch);
    // The epoch is kept even while the link is down here, because the peer sends it just ahead of
    // the heartbeat that brings this side up. The list can wait for the next tick's hold.
    if (!peer.up) return;
    peer.heldByPeer = std::set<std::string>(frame.held.begin(), frame.held.end());
}

bool Gateway::Held(const StandIn& standIn) {
    PeerState* peer = FindPeer(standIn.Peer());
    return peer && peer->up && peer->heldByPeer.count(standIn.Remote()) != 0;
}

void Gateway::HandleHeartbeat(PeerState& peer, const HeartbeatFrame& frame,
                              Clock::time_point receivedAt) {
    peer.lastHeartbeat = receivedAt;
    peer.everHeard = true;
    ++peer.heartbeatsReceived;
    peer.lastSequence = frame.sequence;
    peer.running = std::set<std::string>(frame.running.begin(), frame.running.end());
    // The link is up when both ways work: this heartbeat shows the peer's
    // way, and the sequence it heard last shows ours (a DEALER that has not
    // finished its handshake, or lost its connection, sends nothing).
    const uint64_t behind = heartbeatSequence - std::min<uint64_t>(frame.heard, heartbeatSequence);
    // With a heartbeat every 1000 ms and a limit of 3000, at sequence 50 a peer that last heard 47
    // is 3 * 1000 behind and still counts; 46 does not. After a loss at 50 it must report 51 or
    // more, so an answer to a heartbeat from before the loss cannot revive the link. The min above
    // avoids wrapping when the peer names a number higher than ours.
    const bool oursArrive = frame.heard != 0 && frame.heard > peer.downAtSequence &&
                            behind * static_cast<uint64_t>(config.heartbeatMs) <=
                                static_cast<uint64_t>(config.deadAfterMs);
    if (!peer.up && oursArrive) {
        // The sequence doubles as the epoch and grows with each tick: a link that came up at 20,
        // was lost at 50 and returns at 57 has epoch 57, which marks batches stamped 20 as old.
        peer.up = true;
        // A new epoch, told before any batch of it goes out.
        peer.epoch = static_cast<uint32_t>(heartbeatSequence);
        SendHold(peer);
        Log("link to " + peer.config.name + " up");
        // The peer learns at once that its way works too: it is ahead of
        // any packet that the new stand-in here sends it.
        SendHeartbeat(peer, false);
    } else if (peer.up && !oursArrive) {
        LinkLost(peer, "it no longer hears this gateway");
    }
    // Needed even when the link's state is unchanged, as the peer's list of running managers may
    // be different.
    Reconcile();
}

void Gateway::Reconcile() {
    for (auto& imp : imports) {
        PeerState* peer = FindPeer(imp->config.peer);
        const bool remoteRuns = peer->running.count(imp->config.remoteName) != 0;
        const bool want = peer->up && remoteRuns;
        StandIn& standIn = *imp->standIn;
        std::string state;
        if (want && !standIn.Running()) {
            std::string error;
            if (standIn.Start(error)) {
                for (const std::string& s : imp->config.sessions) standIn.EnsureSession(s);
                ++imp->starts;
                state = "running";
            } else {
                state = "cannot start: " + error;
            }
        } else if (!want) {
            standIn.Stop();
            state = !peer->up ? "link down" : "remote manager not running";
        } else {
            state = "running";
        }
        // Logged on a change only, as this runs with each heartbeat.
        if (state != imp->state) {
            Log("stand-in " + imp->config.localName + " for " + imp->config.peer + ":" +
                imp->config.remoteName + ": " + state);
            imp->state = state;
        }
    }
    for (auto it = replyStandIns.begin(); it != replyStandIns.end();) {
        PeerState* peer = FindPeer(it->second->Peer());
        if (!peer->up)
            it = replyStandIns.erase(it);
        else
            ++it;
    }
}

void Gateway::LinkLost(PeerState& peer, const std::string& why) {
    peer.up = false;
    // HandleHeartbeat brings the link up again only once the peer has heard a heartbeat numbered
    // above this.
    peer.downAtSequence = heartbeatSequence;
    ++peer.linkDowns;
    peer.running.clear();
    // After the link returns, a local manager that is not exported must post to this peer again
    // before replies reach it.
    peer.senders.clear();
    peer.heldByPeer.clear();
    peer.peerEpoch = 0;
    // A gateway that comes back may be an older one: batches again once it
    // has said that it reads them.
    peer.speaksBatches = false;
    Log("link to " + peer.config.name + " lost (" + why + ")");
}

void Gateway::SendHeartbeat(PeerState& peer, bool look) {
    // The list of running exports is shared by the peers: Tick asks for a new look with its first
    // peer and reuses the result for the others.
    if (look || heartbeatSequence == 0) {
        runningExports.clear();
        for (const std::string& name : config.exports)
            if (SessionManagerCheckDestActive(checker, name.c_str()))
                runningExports.push_back(name);
    }
    HeartbeatFrame beat;
    beat.fromGateway = config.name;
    beat.sequence = static_cast<uint32_t>(heartbeatSequence);
    // Returns the peer's own latest number, from which it judges whether its heartbeats get here.
    beat.heard = peer.lastSequence;
    beat.running = runningExports;
    Drops ignored;
    SendFrame(peer, EncodeHeartbeatFrame(beat), ignored);
}

bool Gateway::CheckSilence() {
    bool lost = false;
    for (auto& peer : peers)
        if (peer->up && MsSince(peer->lastHeartbeat) > config.deadAfterMs) {
            LinkLost(*peer, "no heartbeat for " + std::to_string(config.deadAfterMs) + " ms");
            lost = true;
        }
    return lost;
}

void Gateway::Tick() {
    // Raised before sending, so that a tick's heartbeats carry a new number and 0 stays free to
    // mean that none was heard.
    ++heartbeatSequence;
    bool look = true;
    for (auto& peer : peers) {
        SendHeartbeat(*peer, look);
        // Every heartbeat: says that this gateway reads batches, and mends
        // a hold or a release that was lost.
        SendHold(*peer);
        look = false;
    }
    CheckSilence();
    Reconcile();
}

// Answers ZeroMQ's question whether a connecting peer may come in. The request's parts are
// version, request id, domain, address, identity, mechanism and, for CURVE, the client's 32-byte
// key; a key that matches a configured peer is accepted under that peer's name.
void Gateway::ServeZap() {
    std::vector<std::string> parts;
    std::string part;
    bool more = true;
    while (more && parts.size() < 16 && RecvPart(zap, part, more)) parts.push_back(part);
    if (parts.size() < 6) return;
    std::string status = "400", text = "unknown key", user;
    if (parts[5] == "CURVE" && parts.size() >= 7 && parts[6].size() == 32) {
        char z85[41];
        // 32 bytes become 40 characters and a null, the text form in which the keys are
        // configured.
        zmq_z85_encode(z85, reinterpret_cast<const uint8_t*>(parts[6].data()), 32);
        for (auto& peer : peers)
            if (peer->config.publicKey == z85) {
                status = "200";
                text = "OK";
                user = peer->config.name;
            }
    }
    if (status != "200") {
        if (rejected["unknown-key"]++ == 0)
            Log("refused a connection from " + parts[3] + ": its key is no configured peer's");
    }
    // The request id goes back unchanged so that ZeroMQ can match the answer, and the user name
    // becomes the User-Id that ReceiveFrames reads.
    const std::string reply[] = {"1.0", parts[1], status, text, user, ""};
    for (int i = 0; i < 6; ++i)
        zmq_send(zap, reply[i].data(), reply[i].size(), i < 5 ? ZMQ_SNDMORE : 0);
}

void Gateway::ServeControl() {
    std::string request;
    bool more = false;
    if (!RecvPart(control, request, more)) return;
    // The whole request is taken in before answering; parts after the first are ignored. Any
    // request but "json" gets the text form.
    while (more) {
        std::string rest;
        if (!RecvPart(control, rest, more)) break;
    }
    const std::string answer = Status(request == "json");
    zmq_send(control, answer.data(), answer.size(), 0);
}

// Repeats until *stop is set, which is looked at once a pass, so stopping can take as long as one
// poll. A pass sends local packets, checks for silent links, reads frames, drains backlogs,
// updates holds and then ticks if it is time.
void Gateway::Run(const volatile bool* stop) {
    while (!*stop) {
        std::vector<zmq_pollitem_t> items;
        std::vector<StandIn*> standIns;
        items.push_back({router, 0, ZMQ_POLLIN, 0});
        const size_t zapAt = zap ? items.size() : SIZE_MAX;
        if (zap) items.push_back({zap, 0, ZMQ_POLLIN, 0});
        const size_t controlAt = control ? items.size() : SIZE_MAX;
        if (control) items.push_back({control, 0, ZMQ_POLLIN, 0});
        const size_t firstStandIn = items.size();
        auto add = [&](StandIn* s) {
            if (!s->Running() || Held(*s)) return;
            items.push_back({nullptr, s->DispatchFd(), ZMQ_POLLIN, 0});
            standIns.push_back(s);
        };
        for (auto& imp : imports) add(imp->standIn.get());
        for (auto& entry : replyStandIns) add(entry.second.get());
        long long wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
        // An overdue tick gives a negative wait, which zmq_poll could take as "wait for ever";
        // zero makes it return at once.
        wait = std::max(0LL, wait);
        // Packets waiting for room are looked at again every millisecond.
        if (!backlogs.empty()) wait = std::min(wait, 1LL);
        int rc = zmq_poll(items.data(), static_cast<int>(items.size()), wait);
        // A signal ends the poll early but not the loop, so *stop is looked at again.
        if (rc < 0 && errno != EINTR) {
            Log(std::string("poll failed: ") + zmq_strerror(errno));
            return;
        }
        if (rc > 0) {
            // Dispatch first: nothing between the poll and here changes the
            // set of stand-ins, so the pointers taken above are still good.
            for (size_t i = 0; i < standIns.size(); ++i)
                if (items[firstStandIn + i].revents & ZMQ_POLLIN) standIns[i]->Dispatch();
            // Batches begun by the dispatch above leave in the same pass, so a packet does not sit
            // until the next wake-up.
            FlushBatches();
            // A gateway that was itself held up (stopped, starved) finds its
            // links silent before it reads what waited meanwhile: those
            // frames are then dropped as link-down, not delivered late.
            if (CheckSilence()) Reconcile();
            if (items[0].revents & ZMQ_POLLIN) ReceiveFrames();
            if (zapAt != SIZE_MAX && (items[zapAt].revents & ZMQ_POLLIN)) ServeZap();
            if (controlAt != SIZE_MAX && (items[controlAt].revents & ZMQ_POLLIN)) ServeControl();
        }
        if (!backlogs.empty()) DrainBacklogs();
        // Comes after receiving and draining, so it sees where the backlogs ended up and sends at
        // most one change per peer in a pass.
        UpdateHolds();
        if (Clock::now() >= nextTick) {
            Tick();
            // Counted from now, not from the missed time: after a stall of ten intervals one tick
            // goes out, not ten in a row.
            nextTick = Clock::now() + std::chrono::milliseconds(config.heartbeatMs);
        }
    }
    Log("stopping");
}

// Builds the report from the live counters without changing them. The JSON and text forms are
// written separately, so a new counter has to be added to both, and a new drop reason to dropsJson
// and dropsText.
std::string Gateway::Status(bool json) const {
    std::ostringstream out;
    auto dropsJson = [&](const Drops& d) {
        out << "{\"link_down\":" << d.linkDown << ",\"high_water\":" << d.highWater
            << ",\"loop\":" << d.loop << ",\"not_exported\":" << d.notExported
            << ",\"post_failed\":" << d.postFailed << ",\"dest_gone\":" << d.destGone
            << ",\"too_many_senders\":" << d.tooMany << ",\"dest_slow\":" << d.destSlow << "}";
    };
    auto dropsText = [&](const Drops& d) {
        out << "    dropped: link-down " << d.linkDown << ", high-water " << d.highWater
            << ", loop " << d.loop << ", not-exported " << d.notExported << ", post-failed "
            << d.postFailed << ", dest-gone " << d.destGone << ", too-many-senders " << d.tooMany
            << ", dest-slow " << d.destSlow << "\n";
    };
    auto names = [&](const std::set<std::string>& set) {
        out << "[";
        bool first = true;
        for (const std::string& name : set) {
            out << (first ? "" : ",") << JsonString(name);
            first = false;
        }
        out << "]";
    };
    // Gathered from the backlogs of all peers; the set names a destination once even when several
    // backlogs hold it.
    std::set<std::string> held;  // local managers a peer is asked to hold back
    size_t waiting = 0;          // packets waiting for room
    for (const auto& entry : backlogs) {
        if (entry.second.holding) held.insert(entry.second.dest);
        waiting += entry.second.packets.size();
    }
    if (json) {
        out << "{\"gateway\":" << JsonString(config.name)
            << ",\"listen\":" << JsonString(config.listen)
            << ",\"curve\":" << (config.Curve() ? "true" : "false")
            << ",\"uptime_ms\":" << MsSince(started) << ",\"peers\":[";
        for (size_t i = 0; i < peers.size(); ++i) {
            const PeerState& p = *peers[i];
            out << (i ? "," : "") << "{\"name\":" << JsonString(p.config.name)
                << ",\"endpoint\":" << JsonString(p.config.endpoint) << ",\"link\":\""
                << (p.up ? "up" : "down") << "\",\"last_heartbeat_ms_ago\":";
            // Before the first heartbeat there is no time to measure from, so JSON gives null and
            // the text form says never.
            if (p.everHeard)
                out << MsSince(p.lastHeartbeat);
            else
                out << "null";
            out << ",\"frames_sent\":" << p.framesSent
                << ",\"frames_received\":" << p.framesReceived
                << ",\"forwarded_out\":" << p.forwardedOut << ",\"forwarded_in\":" << p.forwardedIn
                << ",\"heartbeats_received\":" << p.heartbeatsReceived
                << ",\"link_downs\":" << p.linkDowns << ",\"batches_sent\":" << p.batchesSent
                << ",\"held_by_peer\":";
            names(p.heldByPeer);
            out << ",\"dropped\":";
            dropsJson(p.dropped);
            out << "}";
        }
        out << "],\"imports\":[";
        for (size_t i = 0; i < imports.size(); ++i) {
            const ImportState& m = *imports[i];
            out << (i ? "," : "") << "{\"name\":" << JsonString(m.config.localName)
                << ",\"peer\":" << JsonString(m.config.peer)
                << ",\"remote\":" << JsonString(m.config.remoteName)
                << ",\"running\":" << (m.standIn->Running() ? "true" : "false")
                << ",\"state\":" << JsonString(m.state) << ",\"forwarded\":" << m.forwarded
                << ",\"replies\":" << m.replies << ",\"starts\":" << m.starts << ",\"dropped\":";
            dropsJson(m.dropped);
            out << "}";
        }
        out << "],\"reply_stand_ins\":" << replyStandIns.size() << ",\"held\":";
        names(held);
        out << ",\"waiting_for_room\":" << waiting << ",\"rejected\":{";
        bool first = true;
        for (const auto& [reason, count] : rejected) {
            out << (first ? "" : ",") << JsonString(reason) << ":" << count;
            first = false;
        }
        out << "}}\n";
        return out.str();
    }
    out << "gateway " << config.name << "  listen " << config.listen << "  curve "
        << (config.Curve() ? "on" : "off") << "  up " << MsSince(started) / 1000 << " s\n";
    for (const auto& peer : peers) {
        const PeerState& p = *peer;
        out << "peer " << p.config.name << "  " << p.config.endpoint << "  link "
            << (p.up ? "up" : "down") << "  last heartbeat ";
        if (p.everHeard)
            out << MsSince(p.lastHeartbeat) << " ms ago\n";
        else
            out << "never\n";
        out << "    frames sent " << p.framesSent << ", received " << p.framesReceived
            << "; forwarded out " << p.forwardedOut << ", in " << p.forwardedIn << "; heartbeats "
            << p.heartbeatsReceived << "; link losses " << p.linkDowns << "\n";
        dropsText(p.dropped);
    }
    for (const auto& imp : imports) {
        const ImportState& m = *imp;
        out << "import " << m.config.localName << " = " << m.config.peer << ":"
            << m.config.remoteName << "  " << m.state << "  forwarded " << m.forwarded
            << ", replies " << m.replies << ", starts " << m.starts << "\n";
        dropsText(m.dropped);
    }
    out << "reply stand-ins " << replyStandIns.size() << "\n";
    out << "waiting for room " << waiting << " packet(s); held back at peers:";
    if (held.empty()) out << " none";
    for (const std::string& name : held) out << " " << name;
    out << "\n";
    out << "rejected frames:";
    if (rejected.empty()) out << " none";
    for (const auto& [reason, count] : rejected) out << " " << reason << " " << count;
    out << "\n";
    return out.str();
}

}  // namespace sessionlink::gateway
