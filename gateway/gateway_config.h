#pragma once

#include <string>
#include <vector>

namespace sessionlink::gateway {

// A gateway's configuration file, one setting a line:
//
//   name = hostA                         this gateway, unique among its peers
//   listen = tcp://127.0.0.1:7601        where peers reach it (loopback unless
//                                        CURVE keys are set)
//   control = ipc:///run/gw-hostA.ctl    where --status asks (optional)
//   peer hostB = tcp://127.0.0.1:7602 [key=<Z85 public key>]
//   export ledger                        a local manager peers may post to
//   import quotes = hostB:quotes sessions=rpc,audit
//                                        a stand-in "quotes" here for hostB's
//                                        "quotes", taking those sessions
//   curve_public = <Z85>  curve_secret = <Z85>
//   heartbeat_ms = 250  dead_after_ms = 1500  send_hwm = 10000
//   post_wait_ms = 2000                  how long a packet from a peer may
//                                        wait for room in its local
//                                        destination's ring
//
// Nothing crosses unless it is named: a manager not exported is not reachable
// from a peer, and a remote manager not imported has no stand-in. A line
// whose first non-blank character is '#' is a comment (only whole lines:
// Z85 keys may hold '#').
struct PeerConfig {
    std::string name;
    std::string endpoint;
    std::string publicKey;  // Z85, empty without CURVE
};

struct ImportConfig {
    std::string localName;
    std::string peer;
    std::string remoteName;
    std::vector<std::string> sessions;
};

struct GatewayConfig {
    std::string name;
    std::string listen;
    std::string control;
    std::vector<PeerConfig> peers;
    std::vector<std::string> exports;
    std::vector<ImportConfig> imports;
    std::string curvePublic;
    std::string curveSecret;
    int heartbeatMs = 250;
    int deadAfterMs = 1500;
    int sendHwm = 10000;
    int postWaitMs = 2000;

    // Reads the text of a configuration file; on a mistake returns false and
    // sets `error` to "line N: what is wrong".
    bool Parse(const std::string& text, std::string& error);
    // The checks that need the whole file: every import names a configured
    // peer, no name is both exported and imported, CURVE keys where the
    // listen address is not loopback.
    bool Validate(std::string& error) const;
    const PeerConfig* FindPeer(const std::string& peer) const;
    bool Curve() const { return !curveSecret.empty(); }
};

// Whether a tcp:// endpoint's host is a loopback address (127.0.0.0/8, ::1,
// localhost); "*" and every other address are not.
bool IsLoopbackEndpoint(const std::string& endpoint);

}  // namespace sessionlink::gateway
