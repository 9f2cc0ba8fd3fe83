// sessionlink rows: each process starts a manager with one session "bench"
// and posts to the other's; handlers run on the owner thread, either after
// poll() of the manager's descriptor says dispatch is pending (the way a
// program with an event loop does it) or inside SessionManagerDispatch(m,
// 100) (the way a program whose loop is "wait, dispatch" does it). The
// waiting row polls too, and posts with SessionPostPacketWait: each post
// returns once its record is in the peer's ring, so nothing is dropped and
// the sender needs no window, as with a writer that blocks.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "channel.h"
#include "clock.h"
#include "message.h"
#include "sessionlink/sessionlink.h"
#include "transports.h"

namespace peerbench {
namespace {

constexpr const char* kSession = "bench";
// A receive queue's ring (see src/queue/share_packet_queue.h); a sender
// keeps at most half of it unacknowledged, so that what is in flight fits
// whatever the ring's wrap leaves unused.
constexpr size_t kRingBytes = 0x80000;
constexpr size_t kRecordFixed = 26;
constexpr size_t kMaxWindow = 1024;
// A waiting post gives up after this long; the row then fails (error=send).
constexpr int kWaitMs = 5000;

class SessionlinkChannel final : public Channel {
  public:
    SessionlinkChannel(std::string self, std::string peer, SessionlinkMode mode)
        : self_(std::move(self)),
          peer_(std::move(peer)),
          poll_(mode != SessionlinkMode::DispatchLoop),
          wait_(mode == SessionlinkMode::PollAndWait) {}

    ~SessionlinkChannel() override {
        if (manager_ != nullptr) {
            SessionManagerStop(manager_);
            SessionManagerWaitForEnd(manager_);
        }
        if (session_ != nullptr) SessionDestroy(session_);
        if (manager_ != nullptr) SessionManagerDestroy(manager_);
    }

    bool Open(bool waitForPeer, std::string* error) {
        manager_ = SessionManagerCreate();
        session_ = SessionCreate();
        if (manager_ == nullptr || session_ == nullptr ||
            !SessionManagerStart(manager_, self_.c_str())) {
            *error = "SessionManagerStart(" + self_ + ") failed";
            return false;
        }
        SessionSetUserData(session_, this);
        SessionSetRecvPacketHandler(session_, &SessionlinkChannel::OnPacket);
        if (!SessionManagerInitSession(manager_, session_, kSession)) {
            *error = "SessionManagerInitSession failed";
            return false;
        }
        fd_ = SessionManagerGetDispatchFd(manager_);
        if (waitForPeer) {
            long long end = NowMs() + 10000;
            while (!SessionManagerCheckDestActive(manager_, peer_.c_str())) {
                if (NowMs() > end) {
                    *error = "the peer manager " + peer_ + " never came up";
                    return false;
                }
                usleep(1000);
            }
        }
        return true;
    }

    bool Send(const uint8_t* data, size_t size) override {
        tagSharePacketData p{};
        p.destManager = peer_.c_str();
        p.sessionName = kSession;
        p.msgType = 0;
        p.dataLen = static_cast<int>(size);
        p.data = const_cast<unsigned char*>(data);
        if (wait_) return SessionPostPacketWait(session_, &p, kWaitMs);
        // SessionPostPacket refuses only while the send worker has 32768
        // packets or 16 MiB waiting: wait for it then, as a blocking writer would.
        long long end = 0;
        while (!SessionPostPacket(session_, &p)) {
            if (end == 0) end = NowMs() + 5000;
            if (NowMs() > end) return false;
            usleep(50);
        }
        return true;
    }

    int Receive(Sink& sink, int timeoutMs) override {
        sink_ = &sink;
        handed_ = 0;
        long long end = NowMs() + timeoutMs;
        for (;;) {
            long long left = std::max(0LL, end - NowMs());
            if (poll_) {
                pollfd p{fd_, POLLIN, 0};
                int r = poll(&p, 1, static_cast<int>(left));
                if (r < 0) return -1;
                if (r > 0 && SessionManagerDispatch(manager_, 0) < 0) return -1;
            } else {
                if (SessionManagerDispatch(manager_, static_cast<int>(std::min(100LL, left))) < 0)
                    return -1;
            }
            if (handed_ > 0 || left == 0) return handed_;
        }
    }

    size_t Window(size_t size) const override {
        if (wait_) return 0;
        size_t record = kRecordFixed + self_.size() + peer_.size() + 5 + size;
        return std::clamp<size_t>(kRingBytes / 2 / record, 1, kMaxWindow);
    }

    size_t MaxMessage() const override { return kMaxMessage; }

    std::string Note() const override {
        return std::string(poll_ ? "poll() on the dispatch descriptor, then "
                                   "SessionManagerDispatch(m, 0)"
                                 : "SessionManagerDispatch(m, 100) loop") +
               (wait_ ? "; 512 KiB receive ring, every post waits for room "
                        "(SessionPostPacketWait, 5 s): nothing dropped, no window"
                      : "; 512 KiB receive ring, best effort: window of at most half the ring");
    }

  private:
    static void SESSIONLINK_CALL OnPacket(void* userData, const tagSharePacketData* packet) {
        auto* self = static_cast<SessionlinkChannel*>(userData);
        ++self->handed_;
        self->sink_->OnMessage(packet->data, static_cast<size_t>(packet->dataLen));
    }

    std::string self_, peer_;
    bool poll_;
    bool wait_;
    void* manager_ = nullptr;
    void* session_ = nullptr;
    int fd_ = -1;
    Sink* sink_ = nullptr;
    int handed_ = 0;
};

}  // namespace

std::unique_ptr<Channel> OpenSessionlink(Role role, const Rendezvous& r, SessionlinkMode mode,
                                         std::string* error) {
    std::string a = "slbench_" + r.token + "_a", b = "slbench_" + r.token + "_b";
    auto ch = std::make_unique<SessionlinkChannel>(role == Role::A ? a : b, role == Role::A ? b : a,
                                                   mode);
    // b starts first; a waits until b's manager is up.
    if (!ch->Open(role == Role::A, error)) return nullptr;
    return ch;
}

}  // namespace peerbench
