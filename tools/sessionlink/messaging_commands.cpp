/*
 * Implements send, listen and ping, each by running a manager of its own in this process: check
 * the arguments, start an OwnManager, register one session, then post or receive. The session's
 * handlers get a State as user data and leave their results in it; listen and ping call
 * DispatchUntil, which tests that State between dispatch turns. send instead lets the library
 * settle its one packet and turns the error code or the destination's counts into an exit status.
 * Results go to stdout and complaints to stderr, so the output can be piped.
 */
#include "messaging_commands.h"

#include <sessionlink/sessionlink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "json_writer.h"

namespace sessionlink::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Read between dispatch turns, by ping's loop and for listen's exit status. It is not reset, since
// a process runs a single command.
std::atomic<bool> gInterrupted{false};

// Does no more than set the flag, as little else is allowed in a signal handler. The loops then
// end by returning, so OwnManager's destructor still stops the manager.
extern "C" void OnSignal(int) {
    gInterrupted.store(true);
}

// A name for the command's own manager: unique enough that two commands
// started at once do not collide.
std::string OwnManagerName(const char* command) {
    // Two draws give 16 hex digits. A name such as sessionlink-ping-0123456789abcdef has 33
    // characters, which fits buf with room to spare.
    std::random_device rd;
    char buf[64];
    std::snprintf(buf, sizeof buf, "sessionlink-%s-%08x%08x", command, rd(), rd());
    return buf;
}

// What the handlers of one command see.
struct State {
    void* manager = nullptr;
    // PrintPacket posts its echoes through this, so it is set before dispatching starts.
    void* session = nullptr;
    std::string sessionName;
    // send and ping
    bool failed = false;     // a send-failure notice arrived
    std::string failedName;  // for whom
    // listen compares the running total with --count; ping compares it with the total before the
    // current round.
    int received = 0;
    int lastType = 0;
    // Holds the latest body alone; the next packet overwrites it.
    std::vector<unsigned char> lastBody;
    // listen
    bool hex = false;
    // Wins over hex: a JSON line carries the hex form in any case.
    bool json = false;
    bool echo = false;
};

// A started manager with sessions registered under the given names, every
// one with the same handlers and user data; closed on destruction.
class OwnManager {
  public:
    // Failure to create or start shows in Started(), which callers test before Add. The handlers
    // keep a pointer to the State, so it must outlive this object: the commands declare it first,
    // and it is therefore destroyed last.
    OwnManager(const std::string& name, State& state) {
        state.manager = manager = SessionManagerCreate();
        started = manager != nullptr && SessionManagerStart(manager, name.c_str());
    }
    // The order matters: the manager is stopped, waited for and destroyed before the sessions
    // registered with it are. This also runs for a manager that was created but did not start.
    ~OwnManager() {
        if (manager == nullptr) return;
        SessionManagerStop(manager);
        SessionManagerWaitForEnd(manager);
        SessionManagerDestroy(manager);
        for (void* s : sessions) SessionDestroy(s);
    }
    // A copy would destroy the same handles a second time.
    OwnManager(const OwnManager&) = delete;
    OwnManager& operator=(const OwnManager&) = delete;
    bool Started() const { return started; }
    // Returns null when the session could not be created or registered; a null handler is simply
    // not set. The session stays owned by this object, so the caller must not destroy it.
    void* Add(const char* sessionName, State& state, RecvPacketHandler recv, SendFailHandler fail) {
        void* s = SessionCreate();
        if (s == nullptr) return nullptr;
        // Recorded before registration can fail, so that a refused session is destroyed with the
        // rest.
        sessions.push_back(s);
        // User data and handlers go in before registration, so that no packet can reach the
        // session without them.
        SessionSetUserData(s, &state);
        if (recv != nullptr) SessionSetRecvPacketHandler(s, recv);
        if (fail != nullptr) SessionSetSendFailHandler(s, fail);
        return SessionManagerInitSession(manager, s, sessionName) ? s : nullptr;
    }
    void* Get() const { return manager; }

  private:
    void* manager = nullptr;
    bool started = false;
    std::vector<void*> sessions;
};

// Used for ping's rounds and listen's echoes. A true result means the library took the packet, not
// that it arrived. The packet points into dest, sessionName and body, which must therefore live
// through the call.
bool Post(void* session, const std::string& dest, const std::string& sessionName, int type,
          const unsigned char* body, size_t length) {
    tagSharePacketData p{};
    p.version = 1;
    p.destManager = dest.c_str();
    p.sessionName = sessionName.c_str();
    p.msgType = type;
    // The length must fit an int. It does for both callers: ping sends at most 0x70000 bytes, and
    // an echo's length came from an int.
    p.dataLen = static_cast<int>(length);
    p.data = const_cast<unsigned char*>(body);
    return SessionPostPacket(session, &p);
}

// ping tests failed between dispatch turns and so gives up at once, without waiting out its
// timeout.
void SESSIONLINK_CALL RecordFailure(void* userData, const char* managerName) {
    State& st = *static_cast<State*>(userData);
    st.failed = true;
    st.failedName = managerName != nullptr ? managerName : "";
}

void SESSIONLINK_CALL RecordPacket(void* userData, const tagSharePacketData* packet) {
    State& st = *static_cast<State*>(userData);
    st.received++;
    st.lastType = packet->msgType;
    // With null data both ends of the range are null and the stored body is empty, whatever
    // dataLen holds.
    st.lastBody.assign(packet->data, packet->data + (packet->data ? packet->dataLen : 0));
}

// Why the library refused the call just made on this thread, in its words.
std::string Reason() {
    return SessionLinkErrorString(SessionLinkGetLastError());
}

// Whether p holds well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF), so that JSON can carry it as a string unchanged.
bool IsUtf8(const unsigned char* p, size_t n) {
    // The lead byte gives the number of continuation bytes and the smallest value that length may
    // carry. C3 A9 starts with value 3 and ends as 3 << 6 | 0x29 = 0xE9, which is at least 0x80
    // and passes; C0 AF ends as 0x2F, below 0x80, and is refused as overlong.
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t more = 0;
        uint32_t min = 0, value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, value = c & 0x07;
        } else {
            return false;
        }
        // i is below n, so the subtraction cannot wrap. E2 82 at the end of the input has one byte
        // left where two are needed, and is refused before reading past the end.
        if (n - i - 1 < more) return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            value = (value << 6) | (p[i + k] & 0x3F);
        }
        // The upper bound is needed because the lead-byte masks let F5 to F7 through: F5 80 80 80
        // decodes to 0x140000.
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

// Now as UTC in ISO 8601 with microseconds: 2027-01-04T13:05:09.123456Z.
std::string UtcNow() {
    using namespace std::chrono;
    // Wall-clock time, unlike Clock, which is steady and serves for deadlines and round trips.
    const int64_t us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    int64_t days = us / 86400000000LL;
    int64_t inDay = us % 86400000000LL;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder. -1 us
    // gives day 0 and -1, corrected to day -1 and 86399999999, the last microsecond of 1969.
    if (inDay < 0) inDay += 86400000000LL, --days;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
    const int64_t z = days + 719468;
    // Counts from 1 March of year 0, so that a leap day falls at the end of a year, in eras of 400
    // years or 146097 days. The other branch rounds down for negative z. For 1970-01-01, z is
    // 719468, era is 4 and doe is 135080.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Year within the era, 0 to 399, found by taking the leap days out before dividing by 365. The
    // example gives 369, and then day 306 counted from 1 March.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. Five months from March on have 153 days, which yields the
    // month lengths without a table: day 306 gives 10, and the next two lines make that day 1 of
    // month 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year but belong to the next civil one: 369 + 1600
    // + 1 = 1970.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(inDay / 3600000000LL),
                  static_cast<long long>(inDay / 60000000LL % 60),
                  static_cast<long long>(inDay / 1000000LL % 60),
                  static_cast<long long>(inDay % 1000000LL));
    return buf;
}

// Bytes above 0x7F pass, so this does not prove the body is UTF-8; the JSON branch of PrintPacket
// asks IsUtf8 as well. An empty body passes, and p is not read then.
bool IsPrintable(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
    }
    return true;
}

std::string Hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0x5A becomes 5a.
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 0xF];
    }
    return out;
}

// The body as one line of text: printable bytes as they are, backslash and
// the rest escaped (\\, \n, \xNN), so that a line never breaks inside.
std::string Escaped(const unsigned char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        // Doubled so that a backslash followed by n in the body can be told from an escaped
        // newline.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            // Tab and carriage return have no short form here and come out as \x09 and \x0d below.
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// listen's receive handler: counts the packet, prints it as one line, and echoes it if asked.
void SESSIONLINK_CALL PrintPacket(void* userData, const tagSharePacketData* packet) {
    State& st = *static_cast<State*>(userData);
    st.received++;
    const unsigned char* body = packet->data;
    // A null pointer or a length of zero or less counts as an empty body, so the code below can
    // rely on n alone.
    const size_t n =
        body != nullptr && packet->dataLen > 0 ? static_cast<size_t>(packet->dataLen) : 0;
    const char* src = packet->srcManager != nullptr ? packet->srcManager : "";
    const char* session = packet->sessionName != nullptr ? packet->sessionName : "";
    if (st.json) {
        JsonWriter j;
        j.BeginObject();
        // Names go through String, not Utf8, because nothing here has checked their bytes.
        j.Key("src_manager").String(src);
        j.Key("dest_manager").String(packet->destManager != nullptr ? packet->destManager : "");
        j.Key("session").String(session);
        // The cast is needed: a plain int converts equally well to int64_t and double, which makes
        // the call to Number ambiguous.
        j.Key("type").Number(static_cast<int64_t>(packet->msgType));
        j.Key("length").Number(static_cast<int64_t>(n));
        // The body as a string when it is text, else null: hex has it all.
        j.Key("text");
        if (IsPrintable(body, n) && IsUtf8(body, n))
            j.Utf8(std::string_view(reinterpret_cast<const char*>(body), n));
        else
            j.Null();
        j.Key("hex").String(Hex(body, n));
        j.Key("time").String(UtcNow());
        j.EndObject();
        std::printf("%s\n", j.Text().c_str());
    } else {
        // A body with a NUL or other control byte is shown as hex even without --hex, and the word
        // before the colon tells the reader which form follows.
        const std::string text = st.hex || !IsPrintable(body, n) ? Hex(body, n) : Escaped(body, n);
        std::printf("%s %s type=%d length=%zu %s: %s\n", src, session, packet->msgType, n,
                    st.hex || !IsPrintable(body, n) ? "hex" : "text", text.c_str());
    }
    // Output to a pipe is buffered in blocks; without this, a reader would see packets late and in
    // bunches.
    std::fflush(stdout);
    // Without a source name there is nowhere to send it back. The body returns unchanged, which
    // ping depends on to recognise its answer.
    if (st.echo && src[0] != '\0') Post(st.session, src, session, packet->msgType, body, n);
}

// Takes the body from standard input for -, from a file for @FILE, and otherwise from the
// argument's own characters. error is filled when the result is false.
bool ReadBody(const std::string& arg, std::vector<unsigned char>& body, std::string& error) {
    if (arg == "-") {
        // An int, not a char, so that EOF stays distinct from byte 0xFF.
        int c;
        while ((c = std::getchar()) != EOF) body.push_back(static_cast<unsigned char>(c));
        return true;
    }
    if (!arg.empty() && arg[0] == '@') {
        // Binary mode keeps the bytes as stored; text mode would translate line ends on Windows.
        std::ifstream in(arg.substr(1), std::ios::binary);
        if (!in) {
            error = "cannot read " + arg.substr(1);
            return false;
        }
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }
    // No terminating NUL is added, so "abc" is 3 bytes and an empty argument an empty body.
    body.assign(arg.begin(), arg.end());
    return true;
}

// Returns the status, so that callers can report and leave in one statement.
int Usage(const char* command, const std::string& message) {
    std::fprintf(stderr, "sessionlink %s: %s (see sessionlink %s --help)\n", command,
                 message.c_str(), command);
    return kExitUsage;
}

bool ParseType(const std::string& text, int& type) {
    char* end = nullptr;
    // Base 0 lets the prefix choose: 16, 0x10 and 020 all give 16.
    const long v = std::strtol(text.c_str(), &end, 0);
    // 12x is refused because parsing stops at x. Empty text needs its own test, as there end
    // already points at the terminator. type is left alone on failure.
    if (text.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    type = static_cast<int>(v);
    return true;
}

// Runs dispatch until done() or the deadline; false on the deadline or a
// signal.
template <typename Done>
bool DispatchUntil(void* manager, Clock::time_point deadline, Done done) {
    // done is asked first, so a condition met in the last turn counts even if the deadline has
    // passed meanwhile.
    while (!done()) {
        // A signal or the deadline is noticed once the current dispatch turn has returned, not
        // during it.
        if (gInterrupted.load() || Clock::now() >= deadline) return false;
        SessionManagerDispatch(manager, 20);
    }
    return true;
}

}  // namespace

namespace {

// Why a post that waited for room wrote nothing, and the exit status for it.
int WaitFailed(const std::string& dest, int64_t waitMs) {
    // Read before anything else, as it belongs to the SessionPostPacketWait that has just failed
    // on this thread.
    const int code = SessionLinkGetLastError();
    switch (code) {
        case SESSIONLINK_E_NO_SUCH_OBJECT:
            std::fprintf(stderr, "sessionlink send: %s is not running\n", dest.c_str());
            return kExitNotAlive;
        case SESSIONLINK_E_TIMED_OUT:
            std::fprintf(stderr, "sessionlink send: no room in %s's ring within %lld ms\n",
                         dest.c_str(), static_cast<long long>(waitMs));
            return kExitTimedOut;
        // Ends with the same status as a full ring, since the wait ran out either way, but the
        // message tells them apart. Without --wait, Outcome reports a locked queue as dropped.
        case SESSIONLINK_E_BUSY:
            std::fprintf(stderr, "sessionlink send: %s kept its queue locked for %lld ms\n",
                         dest.c_str(), static_cast<long long>(waitMs));
            return kExitTimedOut;
        // More waiting could not make room for such a packet, so this is a drop and not a timeout.
        case SESSIONLINK_E_INVALID_ARGUMENT:
            std::fprintf(stderr, "sessionlink send: dropped: larger than %s's ring holds\n",
                         dest.c_str());
            return kExitDropped;
        default:
            std::fprintf(stderr, "sessionlink send: the library refused the packet: %s\n",
                         SessionLinkErrorString(code));
            return kExitFailed;
    }
}

// What became of the one packet posted to dest, from the manager's counts of
// that destination, once the send worker settled it.
int Outcome(void* manager, const std::string& dest) {
    // The last outcome speaks for the right packet because this manager was started for one send
    // and posted nothing else. It is meaningful only after the flush has returned.
    SessionManagerDestStats s{};
    s.size = sizeof s;
    if (!SessionManagerGetDestStats(manager, dest.c_str(), &s)) {
        std::fprintf(stderr, "sessionlink send: no outcome known: %s\n", Reason().c_str());
        return kExitFailed;
    }
    // Cases that set why share the message and the dropped status below; the others return a
    // status of their own.
    const char* why = nullptr;
    switch (s.lastOutcome) {
        case SESSIONLINK_DEST_WRITTEN:
            return kExitOk;
        case SESSIONLINK_DEST_GONE:
            std::fprintf(stderr, "sessionlink send: %s is gone\n", dest.c_str());
            return kExitNotAlive;
        case SESSIONLINK_DEST_RING_FULL:
            why = "its ring was full (--wait MS waits for room)";
            break;
        case SESSIONLINK_DEST_LOCK_TIMED_OUT:
            why = "it kept its queue locked";
            break;
        case SESSIONLINK_DEST_TOO_LARGE:
            why = "larger than its ring holds";
            break;
        case SESSIONLINK_DEST_CANNOT_TELL:
            why = "whether it lives could not be told (out of descriptors)";
            break;
        // Also catches outcomes that have no case above.
        default:
            why = "its queue could not be opened";
            break;
    }
    std::fprintf(stderr, "sessionlink send: dropped by %s: %s\n", dest.c_str(), why);
    return kExitDropped;
}

}  // namespace

int RunSend(CommandLine& args) {
    int64_t timeoutMs = 5000;
    // 0 stands for no --wait, which cannot be given as 0: the accepted range starts at 1.
    int64_t waitMs = 0;
    args.Integer("timeout", 1, 3600000, timeoutMs);
    args.Integer("wait", 1, 3600000, waitMs);
    std::vector<std::string> pos = args.Positionals();
    // Asked after the options and positionals have been read, so one test covers them all.
    if (args.HasError()) return Usage("send", args.Error());
    if (pos.size() != 4) return Usage("send", "wants MANAGER SESSION TYPE (TEXT | @FILE | -)");
    int type = 0;
    if (!ParseType(pos[2], type)) return Usage("send", "TYPE is a 32-bit integer, not " + pos[2]);
    std::vector<unsigned char> body;
    std::string error;
    // Read before the manager starts, so a slow standard input does not keep one running idle.
    if (!ReadBody(pos[3], body, error)) {
        std::fprintf(stderr, "sessionlink send: %s\n", error.c_str());
        return kExitFailed;
    }
    if (body.size() > static_cast<size_t>(INT32_MAX)) return Usage("send", "body too long");

    State st;
    const std::string self = OwnManagerName("send");
    OwnManager own(self, st);
    if (!own.Started()) {
        std::fprintf(stderr, "sessionlink send: cannot start a manager: %s\n", Reason().c_str());
        return kExitFailed;
    }
    // No receive handler, since send expects no answer.
    st.session = own.Add("sessionlink-cli-send", st, nullptr, RecordFailure);
    if (st.session == nullptr) {
        std::fprintf(stderr, "sessionlink send: cannot register a session\n");
        return kExitFailed;
    }
    // Gives a clear status before anything is posted. The destination can still go away
    // afterwards, which Outcome and WaitFailed report with the same status.
    if (!SessionManagerCheckDestActive(own.Get(), pos[0].c_str())) {
        std::fprintf(stderr, "sessionlink send: %s is not running\n", pos[0].c_str());
        return kExitNotAlive;
    }
    tagSharePacketData p{};
    p.version = 1;
    p.destManager = pos[0].c_str();
    p.sessionName = pos[1].c_str();
    p.msgType = type;
    p.dataLen = static_cast<int>(body.size());
    p.data = body.data();
    // On this path success already means written, so neither the flush nor Outcome is needed, and
    // --timeout plays no part.
    if (waitMs > 0) {
        if (!SessionPostPacketWait(st.session, &p, static_cast<int>(waitMs)))
            return WaitFailed(pos[0], waitMs);
        return kExitOk;
    }
    if (!SessionPostPacket(st.session, &p)) {
        std::fprintf(stderr, "sessionlink send: the library refused the packet: %s\n",
                     Reason().c_str());
        return kExitFailed;
    }
    // Settled once the flush returns: written into the destination's ring,
    // or dropped, and the manager's counts of that destination say which.
    if (!SessionManagerFlush(own.Get(), static_cast<int>(timeoutMs))) {
        std::fprintf(stderr, "sessionlink send: no outcome within %lld ms\n",
                     static_cast<long long>(timeoutMs));
        return kExitTimedOut;
    }
    return Outcome(own.Get(), pos[0]);
}

int RunListen(CommandLine& args) {
    State st;
    // 0 means no limit, for count and timeout alike; the options themselves accept 1 and up.
    int64_t count = 0;
    int64_t timeoutMs = 0;
    st.hex = args.Flag("hex");
    st.json = args.Flag("json");
    st.echo = args.Flag("echo");
    args.Integer("count", 1, INT32_MAX, count);
    args.Integer("timeout", 1, INT32_MAX, timeoutMs);
    std::vector<std::string> pos = args.Positionals();
    if (args.HasError()) return Usage("listen", args.Error());
    if (pos.size() != 2) return Usage("listen", "wants NAME SESSION");

    OwnManager own(pos[0], st);
    if (!own.Started()) {
        std::fprintf(stderr, "sessionlink listen: cannot start a manager named %s: %s\n",
                     pos[0].c_str(), Reason().c_str());
        return kExitFailed;
    }
    st.sessionName = pos[1];
    st.session = own.Add(pos[1].c_str(), st, PrintPacket, nullptr);
    if (st.session == nullptr) {
        std::fprintf(stderr, "sessionlink listen: cannot register session %s\n", pos[1].c_str());
        return kExitFailed;
    }
    // Installed before the ready line is printed, so a script that waits for that line can stop
    // the command in an orderly way.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::fprintf(stderr, "listening as %s, session %s\n", pos[0].c_str(), pos[1].c_str());
    std::fflush(stderr);
    const auto deadline = timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs)
                                        : Clock::time_point::max();
    // Tests >= rather than equality, so the loop still ends if one turn delivers more than one
    // packet.
    const bool done =
        DispatchUntil(own.Get(), deadline, [&] { return count > 0 && st.received >= count; });
    // A signal is the normal way to end an open-ended listen and gives status 0; only the deadline
    // gives timed out.
    if (!done && !gInterrupted.load()) return kExitTimedOut;
    return kExitOk;
}

int RunPing(CommandLine& args) {
    State st;
    int64_t count = 10, size = 64, timeoutMs = 1000;
    std::string session = "ping";
    const bool json = args.Flag("json");
    args.Integer("count", 1, 1000000, count);
    // At least 4, because the round's sequence number fills the first four bytes.
    args.Integer("size", 4, 0x70000, size);
    args.Integer("timeout", 1, 3600000, timeoutMs);
    args.Value("session", session);
    std::vector<std::string> pos = args.Positionals();
    if (args.HasError()) return Usage("ping", args.Error());
    if (pos.size() != 1) return Usage("ping", "wants the NAME of a listen --echo peer");
    const std::string& peer = pos[0];

    OwnManager own(OwnManagerName("ping"), st);
    if (!own.Started()) {
        std::fprintf(stderr, "sessionlink ping: cannot start a manager: %s\n", Reason().c_str());
        return kExitFailed;
    }
    // Registered under the name the packets are sent to, because the echo comes back to the
    // session of that name.
    st.session = own.Add(session.c_str(), st, RecordPacket, RecordFailure);
    if (st.session == nullptr) {
        std::fprintf(stderr, "sessionlink ping: cannot register session %s\n", session.c_str());
        return kExitFailed;
    }
    if (!SessionManagerCheckDestActive(own.Get(), peer.c_str())) {
        std::fprintf(stderr, "sessionlink ping: %s is not running\n", peer.c_str());
        return kExitNotAlive;
    }
    // An interrupt ends the rounds but still prints the figures gathered so far.
    std::signal(SIGINT, OnSignal);
    std::vector<double> rttUs;
    std::vector<unsigned char> body(static_cast<size_t>(size), 0x5A);
    int lost = 0;
    for (int64_t i = 0; i < count && !gInterrupted.load() && !st.failed; ++i) {
        const uint32_t seq = static_cast<uint32_t>(i);
        // Makes the body unique to its round. Byte order does not matter, as the answer is
        // compared with this same buffer.
        std::memcpy(body.data(), &seq, 4);
        const int before = st.received;
        const auto start = Clock::now();
        if (!Post(st.session, peer, session, 1, body.data(), body.size())) {
            std::fprintf(stderr, "sessionlink ping: the library refused the packet\n");
            return kExitFailed;
        }
        // An answer to this round: the same body (late answers of earlier
        // rounds carry an older sequence number and are skipped).
        const bool back = DispatchUntil(
            own.Get(), start + std::chrono::milliseconds(timeoutMs),
            [&] { return st.failed || (st.received > before && st.lastBody == body); });
        // This round is not in lost; the figures below add one for it.
        if (st.failed) break;
        // A signal during the wait also lands here, so the interrupted round counts as lost.
        if (!back) {
            ++lost;
            continue;
        }
        rttUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // The figures of the rounds done, also when the peer went before the end.
    std::vector<double> sorted = rttUs;
    std::sort(sorted.begin(), sorted.end());
    // Picks the sample nearest to quantile q, without interpolating. With 10 samples, 0.5 gives
    // 4.5 + 0.5 = index 5, and 0.99 gives 8.91 + 0.5, cut to index 9, the largest.
    auto at = [&](double q) {
        if (sorted.empty()) return 0.0;
        size_t idx = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(idx, sorted.size() - 1)];
    };
    if (json) {
        JsonWriter j;
        j.BeginObject();
        j.Key("peer").String(peer);
        j.Key("session").String(session);
        j.Key("size").Number(size);
        // After 7 answers, 1 loss and then a failure notice: sent 9, received 7, lost 2.
        j.Key("sent").Number(static_cast<int64_t>(rttUs.size()) + lost + (st.failed ? 1 : 0));
        j.Key("received").Number(static_cast<int64_t>(rttUs.size()));
        j.Key("lost").Number(static_cast<int64_t>(lost) + (st.failed ? 1 : 0));
        // front() and back() must not be called on an empty vector.
        if (sorted.empty()) {
            j.Key("median_us").Null();
            j.Key("p99_us").Null();
        } else {
            j.Key("min_us").Number(sorted.front());
            j.Key("median_us").Number(at(0.5));
            j.Key("p99_us").Number(at(0.99));
            j.Key("max_us").Number(sorted.back());
        }
        j.EndObject();
        std::printf("%s\n", j.Text().c_str());
    } else {
        std::printf("%zu/%zu round trips to %s (%lld bytes)", rttUs.size(),
                    rttUs.size() + static_cast<size_t>(lost) + (st.failed ? 1 : 0), peer.c_str(),
                    static_cast<long long>(size));
        if (!sorted.empty())
            std::printf(": min %.1f us, median %.1f us, p99 %.1f us, max %.1f us", sorted.front(),
                        at(0.5), at(0.99), sorted.back());
        std::printf("\n");
    }
    // Puts the figures out before the notice on stderr when both go to one terminal.
    std::fflush(stdout);
    // Outranks lost rounds: a peer that went away gives its own status even if earlier rounds
    // timed out.
    if (st.failed) {
        std::fprintf(stderr, "sessionlink ping: %s is gone (send-failure notice)\n", peer.c_str());
        return kExitNotAlive;
    }
    // The empty test covers an interrupt before the first round, when nothing is lost yet.
    if (rttUs.empty() || lost > 0) return kExitTimedOut;
    return kExitOk;
}

}  // namespace sessionlink::cli
