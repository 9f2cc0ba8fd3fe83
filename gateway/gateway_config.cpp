/*
 * Turns configuration text into a GatewayConfig in two steps. Parse goes line by line, splits each
 * at its first '=', checks what a single line can show and stops at the first mistake with its
 * line number. Validate then checks what depends on several settings, such as imports against
 * peers and keys against the listen address, so it has to run after the whole text has been
 * parsed. Both report failure by returning false with the reason in error.
 */
#include "gateway_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "frame_codec.h"

namespace sessionlink::gateway {

namespace {

// Stripping '\r' along with blanks lets a file with CRLF line ends parse the same as one with LF.
// A string of nothing but blanks gives "", which Parse skips as an empty line.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The refused characters are the ones the syntax splits on. The blank check matters for 'name',
// whose whole value is tested: "host A" arrives here as one string and is refused.
bool ValidName(const std::string& name, size_t bound) {
    return !name.empty() && name.size() <= bound &&
           name.find_first_of(" \t=,") == std::string::npos;
}

// Accepts a whole decimal number within low..high, both included, and leaves out untouched
// otherwise. The test of *end refuses trailing text such as "250ms". A number too big for long
// comes back from strtol as its largest or smallest value, which the range test then refuses.
bool ParseInt(const std::string& s, int low, int high, int& out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// A Z85 CURVE key is 40 characters.
bool ValidKey(const std::string& key) {
    return key.size() == 40;
}

}  // namespace

// Validate relies on this to decide whether a gateway may listen without CURVE keys, so whatever
// is not recognised counts as not loopback.
bool IsLoopbackEndpoint(const std::string& endpoint) {
    const std::string scheme = "tcp://";
    if (endpoint.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = endpoint.substr(scheme.size());
    std::string host;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.rfind(':'));
    }
    if (host == "localhost" || host == "::1") return true;
    // A dotted address in 127.0.0.0/8, read as an address: a host name that
    // merely starts with "127." is not loopback.
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

// The result points into the peers vector, so it holds only until a peer is added or the config
// goes away. Null means there is no such peer.
const PeerConfig* GatewayConfig::FindPeer(const std::string& peer) const {
    for (const PeerConfig& p : peers)
        if (p.name == peer) return &p;
    return nullptr;
}

// Settings are stored as they are read, so after a failure the object holds those from the lines
// before the mistake. A repeated single setting such as heartbeat_ms takes the last value, while
// exports, peers and imports add up.
bool GatewayConfig::Parse(const std::string& text, std::string& error) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    // Returns false so that a caller can write 'return fail(...)'. It captures number by reference
    // and so names the line being read at the time of the call.
    auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, raw)) {
        ++number;
        std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> head = Words(line.substr(0, line.find('=')));
        std::string value =
            line.find('=') == std::string::npos ? "" : Trim(line.substr(line.find('=') + 1));
        if (head.empty()) return fail("a setting needs a name before '='");
        const std::string& key = head[0];
        if (key == "export") {
            if (head.size() != 2 || line.find('=') != std::string::npos)
                return fail("write 'export <manager>'");
            if (!ValidName(head[1], kMaxManagerName))
                return fail("'" + head[1] + "' is not a manager name");
            exports.push_back(head[1]);
            continue;
        }
        // Export is the one setting without a value and has been dealt with above, so from here on
        // a '=' is required.
        if (line.find('=') == std::string::npos) return fail("'" + key + "' needs '= <value>'");
        if (key == "peer") {
            std::vector<std::string> v = Words(value);
            if (head.size() != 2 || v.empty())
                return fail("write 'peer <name> = tcp://host:port [key=<public key>]'");
            PeerConfig p;
            p.name = head[1];
            p.endpoint = v[0];
            if (!ValidName(p.name, kMaxGatewayName)) return fail("bad peer name");
            // The new peer is not in the list yet, so a match can only come from an earlier line.
            if (FindPeer(p.name)) return fail("peer '" + p.name + "' given twice");
            if (p.endpoint.compare(0, 6, "tcp://") != 0) return fail("a peer is a tcp:// address");
            for (size_t i = 1; i < v.size(); ++i) {
                if (v[i].compare(0, 4, "key=") != 0)
                    return fail("unknown peer option '" + v[i] + "'");
                p.publicKey = v[i].substr(4);
                if (!ValidKey(p.publicKey)) return fail("a key is 40 Z85 characters");
            }
            peers.push_back(p);
            continue;
        }
        if (key == "import") {
            std::vector<std::string> v = Words(value);
            const char* usage = "write 'import <local> = <peer>:<remote> sessions=<a,b>'";
            if (head.size() != 2 || v.empty()) return fail(usage);
            ImportConfig imp;
            imp.localName = head[1];
            // The first colon ends the peer's name and the rest is the remote manager, so
            // 'hostB:a:b' means manager 'a:b' at hostB. Whether that peer exists is left to
            // Validate, which lets an import stand above its peer in the file.
            size_t colon = v[0].find(':');
            if (colon == std::string::npos) return fail(usage);
            imp.peer = v[0].substr(0, colon);
            imp.remoteName = v[0].substr(colon + 1);
            if (!ValidName(imp.localName, kMaxManagerName) ||
                !ValidName(imp.remoteName, kMaxManagerName) || imp.peer.empty())
                return fail(usage);
            for (size_t i = 1; i < v.size(); ++i) {
                if (v[i].compare(0, 9, "sessions=") != 0)
                    return fail("unknown import option '" + v[i] + "'");
                std::istringstream list(v[i].substr(9));
                std::string s;
                // Empty pieces are skipped, so 'sessions=rpc,,audit' gives rpc and audit. A value
                // of only commas leaves the list empty and is refused below.
                while (std::getline(list, s, ','))
                    if (!s.empty()) imp.sessions.push_back(s);
            }
            if (imp.sessions.empty())
                return fail("import '" + imp.localName + "' names no session (sessions=a,b)");
            for (const ImportConfig& other : imports)
                if (other.localName == imp.localName)
                    return fail("'" + imp.localName + "' imported twice");
            imports.push_back(imp);
            continue;
        }
        // The remaining settings are a single word before '='. A second word there is an error
        // rather than being ignored.
        if (head.size() != 1) return fail("unknown setting '" + line + "'");
        if (value.empty()) return fail("'" + key + "' has no value");
        if (key == "name") {
            if (!ValidName(value, kMaxGatewayName)) return fail("bad gateway name");
            name = value;
        } else if (key == "listen") {
            if (value.compare(0, 6, "tcp://") != 0) return fail("listen is a tcp:// address");
            listen = value;
        } else if (key == "control") {
            control = value;
        } else if (key == "curve_public") {
            if (!ValidKey(value)) return fail("a key is 40 Z85 characters");
            curvePublic = value;
        } else if (key == "curve_secret") {
            if (!ValidKey(value)) return fail("a key is 40 Z85 characters");
            curveSecret = value;
        } else if (key == "heartbeat_ms") {
            if (!ParseInt(value, 10, 60000, heartbeatMs))
                return fail("heartbeat_ms is 10 to 60000");
        } else if (key == "dead_after_ms") {
            if (!ParseInt(value, 30, 600000, deadAfterMs))
                return fail("dead_after_ms is 30 to 600000");
        } else if (key == "send_hwm") {
            if (!ParseInt(value, 1, 10000000, sendHwm)) return fail("send_hwm is 1 to 10000000");
        } else if (key == "post_wait_ms") {
            if (!ParseInt(value, 0, 600000, postWaitMs)) return fail("post_wait_ms is 0 to 600000");
        } else {
            return fail("unknown setting '" + key + "'");
        }
    }
    return true;
}

// Each failing check uses the comma operator: error is assigned first, then false is returned.
bool GatewayConfig::Validate(std::string& error) const {
    if (name.empty()) return error = "no 'name = <gateway name>'", false;
    if (listen.empty()) return error = "no 'listen = tcp://host:port'", false;
    // Parse checks each of the two times only against its own range. Here a heartbeat of 250 ms
    // needs dead_after_ms of at least 500, so the default of 1500 passes, and raising heartbeat_ms
    // to 1000 means raising dead_after_ms to 2000 or more.
    if (deadAfterMs < 2 * heartbeatMs)
        return error = "dead_after_ms must be at least twice heartbeat_ms", false;
    // Must come before the uses of Curve(), which looks at the secret key alone. Once this has
    // passed, its answer holds for both keys.
    if (curvePublic.empty() != curveSecret.empty())
        return error = "curve_public and curve_secret go together", false;
    if (!Curve() && !IsLoopbackEndpoint(listen))
        return error = "refusing to listen on " + listen +
                       " without CURVE keys: set curve_public and curve_secret (make a pair "
                       "with --keygen) and a key= for every peer, or listen on 127.0.0.1",
               false;
    for (const PeerConfig& p : peers) {
        // CURVE is on for the whole gateway or off for all of it: with it each peer needs a key,
        // and without it a peer's key is a mistake, not something to ignore silently.
        if (Curve() && p.publicKey.empty())
            return error = "peer '" + p.name + "' has no key= (CURVE is on)", false;
        if (!Curve() && !p.publicKey.empty())
            return error = "peer '" + p.name + "' has a key but CURVE is off", false;
        if (p.name == name) return error = "a peer has this gateway's own name", false;
    }
    for (const ImportConfig& imp : imports) {
        if (!FindPeer(imp.peer))
            return error = "import '" + imp.localName + "' names unknown peer '" + imp.peer + "'",
                   false;
        // A stand-in that is also exported would hand what arrives from one
        // peer on to another: that is forwarding twice, which never happens.
        if (std::find(exports.begin(), exports.end(), imp.localName) != exports.end())
            return error = "'" + imp.localName +
                           "' is both imported and exported: a gateway never forwards what "
                           "another gateway sent",
                   false;
    }
    return true;
}

}  // namespace sessionlink::gateway
