// A Unix seqpacket socket pair, made by the driver and inherited by both
// processes: each message one record, the kernel's socket buffers (default
// size) between them; a full buffer blocks the writer. A receive tries
// once without waiting and polls only when nothing is there, so a stream
// costs one system call per message and an idle reader sleeps in poll().
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "message.h"
#include "transports.h"

namespace peerbench {
namespace {

class SeqpacketChannel final : public Channel {
  public:
    explicit SeqpacketChannel(int fd) : fd_(fd), buf_(kMaxMessage) {
        timeval t{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    }
    ~SeqpacketChannel() override { close(fd_); }

    bool Send(const uint8_t* data, size_t size) override {
        return send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    int Receive(Sink& sink, int timeoutMs) override {
        ssize_t n = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, timeoutMs);
            if (r <= 0) return r;
            n = recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
        }
        if (n <= 0) return -1;
        sink.OnMessage(buf_.data(), static_cast<size_t>(n));
        return 1;
    }

    size_t Window(size_t) const override { return 0; }
    size_t MaxMessage() const override { return kMaxMessage; }
    std::string Note() const override {
        int snd = 0;
        socklen_t len = sizeof snd;
        getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &snd, &len);
        return "socketpair(AF_UNIX, SOCK_SEQPACKET), SO_SNDBUF " + std::to_string(snd / 1024) +
               " KiB (default); blocks when full";
    }

  private:
    int fd_;
    std::vector<uint8_t> buf_;
};

}  // namespace

bool MakeSeqpacketPair(Rendezvous& r, std::string* error) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        *error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    r.fdA = sv[0];
    r.fdB = sv[1];
    return true;
}

std::unique_ptr<Channel> OpenSeqpacket(Role role, const Rendezvous& r, std::string* error) {
    int mine = role == Role::A ? r.fdA : r.fdB, other = role == Role::A ? r.fdB : r.fdA;
    if (mine < 0) {
        *error = "no socket inherited";
        return nullptr;
    }
    close(other);
    return std::make_unique<SeqpacketChannel>(mine);
}

}  // namespace peerbench
