// A row's process. Commands (one line each from the driver) and answers:
//
//   setup                          -> "ready <max message> <note>"
//   rtt SIZE ROUNDS MAXMS PATH     (a) ping-pong: ROUNDS measured round
//                                  trips (fewer if MAXMS passes first) after
//                                  a warm-up, each time written to PATH in
//                                  ns, then an end marker -> "ok ..."
//   rtt SIZE                       (b) echoes each data message until the
//                                  end marker -> "armed", then "ok ..."
//   stream SIZE COUNT MAXMS        (a) COUNT data messages one way (fewer
//                                  if MAXMS passes first), then an end
//                                  marker; waits for b's final count. Over
//                                  a transport that drops when full, at
//                                  most its Window() unacknowledged.
//   stream SIZE                    (b) checks every message, acknowledges
//                                  every quarter window (never over a
//                                  transport that blocks instead), and
//                                  sends its count after the end marker
//   idle MS                        waits for messages as between packets
//   quit
//
// Every "ok" line carries cpu_us (getrusage of the whole process, user and
// system) and csw (its voluntary and involuntary context switches) over the
// command, and the command's figures as key=value pairs. A message that is
// not the next one expected, or whose bytes differ, is counted as bad and
// never as delivered.
#include "role.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "message.h"

namespace peerbench {
namespace {

constexpr int kRoundTimeoutMs = 5000;  // one answer, a final count

struct Usage {
    long long cpuUs = 0, csw = 0;
    static Usage Now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        Usage r;
        r.cpuUs = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec +
                  u.ru_stime.tv_usec;
        r.csw = u.ru_nvcsw + u.ru_nivcsw;
        return r;
    }
};

class Reporter {
  public:
    explicit Reporter(int fd) : fd_(fd) {}
    void Line(const std::string& s) {
        std::string l = s + "\n";
        size_t off = 0;
        while (off < l.size()) {
            ssize_t n = write(fd_, l.data() + off, l.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void Ok(const Usage& from, const std::string& figures) {
        Usage to = Usage::Now();
        Line("ok cpu_us=" + std::to_string(to.cpuUs - from.cpuUs) +
             " csw=" + std::to_string(to.csw - from.csw) + " " + figures);
    }

  private:
    int fd_;
};

// b acknowledges four times per window, so that a never waits for a whole
// window to drain.
uint64_t AckEvery(uint64_t window) {
    return window == 0 ? 0 : std::max<uint64_t>(1, window / 4);
}

bool SendWord(Channel& ch, Kind kind, uint64_t value) {
    uint8_t b[kHeaderBytes];
    WriteWord(b, Word(kind, value));
    return ch.Send(b, sizeof b);
}

// b's side of both exchanges: checks each data message in order, echoes it
// (rtt) or acknowledges every ackEvery-th (stream), until the end marker.
class Receiver final : public Sink {
  public:
    Receiver(Channel& ch, size_t size, bool echo, uint64_t ackEvery)
        : ch_(ch), size_(size), echo_(echo), ackEvery_(ackEvery) {}

    void OnMessage(const uint8_t* p, size_t n) override {
        uint64_t w = n >= kHeaderBytes ? ReadWord(p) : 0;
        if (n >= kHeaderBytes && KindOf(w) == Kind::End) {
            done = true;
            endCount = ValueOf(w);
            return;
        }
        if (IsData(p, n, size_, good)) {
            ++good;
        } else {
            ++bad;
        }
        if (echo_ && !ch_.Send(p, n)) ++sendFailures;
        if (!echo_ && ackEvery_ != 0 && good % ackEvery_ == 0 && !SendWord(ch_, Kind::Ack, good))
            ++sendFailures;
    }

    bool done = false;
    uint64_t endCount = 0, good = 0, bad = 0, sendFailures = 0;

  private:
    Channel& ch_;
    size_t size_;
    bool echo_;
    uint64_t ackEvery_;
};

std::string RunReceiver(Channel& ch, size_t size, bool echo, uint64_t ackEvery) {
    Receiver rx(ch, size, echo, ackEvery);
    // The whole exchange is bounded by a's limits; this only ends a b
    // whose peer died.
    long long quietSince = NowNs();
    const char* error = "";
    while (!rx.done) {
        int r = ch.Receive(rx, 1000);
        if (r < 0) {
            error = " error=receive";
            break;
        }
        if (r > 0) quietSince = NowNs();
        if (NowNs() - quietSince > 20 * 1000000000LL) {
            error = " error=timeout";
            break;
        }
    }
    if (!echo && rx.done && !SendWord(ch, Kind::Final, rx.good)) ++rx.sendFailures;
    return "received=" + std::to_string(rx.good) + " bad=" + std::to_string(rx.bad) +
           " end=" + std::to_string(rx.endCount) +
           " send_failures=" + std::to_string(rx.sendFailures) + error;
}

// a's view of what comes back: the echo of one data message, or b's counts.
class Replies final : public Sink {
  public:
    void OnMessage(const uint8_t* p, size_t n) override {
        uint64_t w = n >= kHeaderBytes ? ReadWord(p) : 0;
        if (n == kHeaderBytes && KindOf(w) == Kind::Ack) {
            acked = std::max(acked, ValueOf(w));
        } else if (n == kHeaderBytes && KindOf(w) == Kind::Final) {
            final = true;
            finalCount = ValueOf(w);
        } else {
            ++echoes;
            echoOk = IsData(p, n, size, seq);
        }
    }
    size_t size = 0;
    uint64_t seq = 0, acked = 0, finalCount = 0, echoes = 0;
    bool echoOk = false, final = false;
};

// Waits until done() holds, up to ms; false on a time-out or an error.
template <typename Done>
bool Await(Channel& ch, Sink& sink, Done done, int ms) {
    long long end = NowNs() + ms * 1000000LL;
    while (!done()) {
        long long left = (end - NowNs()) / 1000000;
        if (left <= 0) return false;
        if (ch.Receive(sink, static_cast<int>(left)) < 0) return false;
    }
    return true;
}

std::string RunPinger(Channel& ch, size_t size, uint64_t rounds, long long maxMs,
                      const std::string& path) {
    std::vector<uint8_t> buf(size);
    std::vector<long long> samples;
    samples.reserve(rounds);
    Replies rep;
    rep.size = size;
    uint64_t warmup = std::min<uint64_t>(200, rounds / 10), seq = 0, bad = 0;
    std::string error;
    long long start = 0;
    for (; samples.size() < rounds; ++seq) {
        if (seq == warmup) start = NowNs();
        if (seq >= warmup && NowNs() - start > maxMs * 1000000LL) break;
        FillData(buf.data(), size, seq);
        rep.seq = seq;
        uint64_t before = rep.echoes;
        long long t0 = NowNs();
        if (!ch.Send(buf.data(), size)) {
            error = " error=send";
            break;
        }
        if (!Await(
                ch, rep, [&] { return rep.echoes > before; }, kRoundTimeoutMs)) {
            error = " error=no_echo";
            break;
        }
        long long t1 = NowNs();
        if (!rep.echoOk) {
            ++bad;
            error = " error=bad_echo";
            break;
        }
        if (seq >= warmup) samples.push_back(t1 - t0);
    }
    SendWord(ch, Kind::End, seq);
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        for (long long s : samples) std::fprintf(f, "%lld\n", s);
        std::fclose(f);
    } else {
        error += " error=samples_file";
    }
    return "rounds=" + std::to_string(samples.size()) + " warmup=" + std::to_string(warmup) +
           " bad=" + std::to_string(bad) + error;
}

std::string RunStreamer(Channel& ch, size_t size, uint64_t count, long long maxMs,
                        uint64_t window) {
    std::vector<uint8_t> buf(size);
    Replies rep;
    std::string error;
    long long start = NowNs(), limit = maxMs * 1000000LL;
    uint64_t seq = 0;
    for (; seq < count; ++seq) {
        if ((seq & 63) == 0 && NowNs() - start > limit) break;
        if (window != 0 &&
            !Await(
                ch, rep, [&] { return seq - rep.acked < window; }, kRoundTimeoutMs)) {
            error = " error=no_ack";
            break;
        }
        FillData(buf.data(), size, seq);
        if (!ch.Send(buf.data(), size)) {
            error = " error=send";
            break;
        }
    }
    SendWord(ch, Kind::End, seq);
    if (!Await(
            ch, rep, [&] { return rep.final; }, kRoundTimeoutMs) &&
        error.empty())
        error = " error=no_final";
    long long ns = NowNs() - start;
    return "sent=" + std::to_string(seq) + " ns=" + std::to_string(ns) +
           " final=" + std::to_string(rep.finalCount) + error;
}

class Idle final : public Sink {
  public:
    void OnMessage(const uint8_t*, size_t) override { ++unexpected; }
    uint64_t unexpected = 0;
};

std::string RunIdle(Channel& ch, long long ms) {
    Idle idle;
    long long end = NowNs() + ms * 1000000LL;
    for (;;) {
        long long left = (end - NowNs()) / 1000000;
        if (left <= 0) break;
        if (ch.Receive(idle, static_cast<int>(left)) < 0) return "error=receive";
    }
    return "unexpected=" + std::to_string(idle.unexpected);
}

}  // namespace

int RunRole(Transport t, Role role, const Rendezvous& r, int ctlFd, int repFd) {
    FILE* ctl = fdopen(ctlFd, "r");
    Reporter out(repFd);
    char line[4096];
    if (ctl == nullptr || std::fgets(line, sizeof line, ctl) == nullptr ||
        std::strncmp(line, "setup", 5) != 0)
        return 2;
    std::string error;
    std::unique_ptr<Channel> ch = OpenChannel(t, role, r, &error);
    if (!ch) {
        out.Line("fail " + error);
        return 3;
    }
    out.Line("ready " + std::to_string(ch->MaxMessage()) + " " + ch->Note());
    while (std::fgets(line, sizeof line, ctl) != nullptr) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        Usage from = Usage::Now();
        if (cmd == "quit") break;
        if (cmd == "rtt" && role == Role::A) {
            size_t size = 0;
            uint64_t rounds = 0;
            long long maxMs = 0;
            std::string path;
            in >> size >> rounds >> maxMs >> path;
            std::string fig = RunPinger(*ch, size, rounds, maxMs, path);
            out.Ok(from, fig);
        } else if (cmd == "rtt") {
            size_t size = 0;
            in >> size;
            out.Line("armed");
            std::string fig = RunReceiver(*ch, size, true, 0);
            out.Ok(from, fig);
        } else if (cmd == "stream" && role == Role::A) {
            size_t size = 0;
            uint64_t count = 0;
            long long maxMs = 0;
            in >> size >> count >> maxMs;
            uint64_t window = ch->Window(size);
            std::string fig = RunStreamer(*ch, size, count, maxMs, window) +
                              " window=" + std::to_string(window) +
                              " ack_every=" + std::to_string(AckEvery(window));
            out.Ok(from, fig);
        } else if (cmd == "stream") {
            size_t size = 0;
            in >> size;
            out.Line("armed");
            std::string fig = RunReceiver(*ch, size, false, AckEvery(ch->Window(size)));
            out.Ok(from, fig);
        } else if (cmd == "idle") {
            long long ms = 0;
            in >> ms;
            if (role == Role::B) out.Line("armed");
            std::string fig = RunIdle(*ch, ms);
            out.Ok(from, fig);
        } else {
            out.Line("fail unknown command " + cmd);
        }
    }
    ch.reset();
    std::fclose(ctl);
    return 0;
}

}  // namespace peerbench
