// POSIX message queues: one per direction, made by b. A full queue blocks
// the writer. The queue's depth and message size are what the system
// allows an ordinary user by default unless more is permitted here (see
// Note()): a deeper queue needs privilege (fs.mqueue.msg_max), a larger
// message too (fs.mqueue.msgsize_max), and all of a user's queues together
// stay under RLIMIT_MSGQUEUE.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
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

std::string QueueName(const Rendezvous& r, const char* dir) {
    return "/peerbench_" + r.token + "_" + dir;
}

timespec Deadline(int ms) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

class PosixMqChannel final : public Channel {
  public:
    PosixMqChannel(mqd_t out, mqd_t in, size_t maxAB, long depth)
        : out_(out), in_(in), maxAB_(maxAB), depth_(depth) {
        mq_attr a{};
        mq_getattr(in_, &a);
        buf_.resize(static_cast<size_t>(a.mq_msgsize));
    }
    ~PosixMqChannel() override {
        mq_close(out_);
        mq_close(in_);
    }

    bool Send(const uint8_t* data, size_t size) override {
        timespec d = Deadline(5000);
        return mq_timedsend(out_, reinterpret_cast<const char*>(data), size, 0, &d) == 0;
    }

    int Receive(Sink& sink, int timeoutMs) override {
        timespec d = Deadline(timeoutMs);
        ssize_t n =
            mq_timedreceive(in_, reinterpret_cast<char*>(buf_.data()), buf_.size(), nullptr, &d);
        if (n < 0) return errno == ETIMEDOUT ? 0 : -1;
        sink.OnMessage(buf_.data(), static_cast<size_t>(n));
        return 1;
    }

    size_t Window(size_t) const override { return 0; }
    size_t MaxMessage() const override { return maxAB_; }
    std::string Note() const override {
        return "mq of " + std::to_string(depth_) + " messages of " + std::to_string(maxAB_ / 1024) +
               " KiB (a to b); blocks when full";
    }

  private:
    mqd_t out_, in_;
    size_t maxAB_;
    long depth_;
    std::vector<uint8_t> buf_;
};

}  // namespace

std::unique_ptr<Channel> OpenPosixMq(Role role, const Rendezvous& r, std::string* error) {
    std::string ab = QueueName(r, "ab"), ba = QueueName(r, "ba");
    if (role == Role::B) {
        RemovePosixMq(r);
        // Room for both queues at the largest size tried, where the hard
        // limit lets this process raise its own.
        rlimit lim{};
        getrlimit(RLIMIT_MSGQUEUE, &lim);
        rlim_t want = 64 << 20;
        rlimit raised{want, std::max(want, lim.rlim_max)};
        if (setrlimit(RLIMIT_MSGQUEUE, &raised) != 0 && lim.rlim_max != RLIM_INFINITY) {
            raised.rlim_cur = lim.rlim_max;
            raised.rlim_max = lim.rlim_max;
            setrlimit(RLIMIT_MSGQUEUE, &raised);
        }
        // Deepest and largest first, then what any user may make.
        const long depths[] = {64, 10};
        const long sizes[] = {static_cast<long>(kMaxMessage), 8192};
        for (long size : sizes) {
            for (long depth : depths) {
                mq_attr a{};
                a.mq_maxmsg = depth;
                a.mq_msgsize = size;
                mqd_t in = mq_open(ab.c_str(), O_CREAT | O_EXCL | O_RDONLY, 0600, &a);
                if (in == (mqd_t)-1) continue;
                mq_attr back{};
                back.mq_maxmsg = depth;
                back.mq_msgsize = static_cast<long>(kMaxReply);
                mqd_t out = mq_open(ba.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600, &back);
                if (out == (mqd_t)-1) {
                    mq_close(in);
                    mq_unlink(ab.c_str());
                    continue;
                }
                return std::make_unique<PosixMqChannel>(out, in, static_cast<size_t>(size), depth);
            }
        }
        *error = std::string("mq_open: ") + std::strerror(errno);
        return nullptr;
    }
    mqd_t out = mq_open(ab.c_str(), O_WRONLY);
    mqd_t in = mq_open(ba.c_str(), O_RDONLY);
    if (out == (mqd_t)-1 || in == (mqd_t)-1) {
        *error = std::string("mq_open: ") + std::strerror(errno);
        if (out != (mqd_t)-1) mq_close(out);
        if (in != (mqd_t)-1) mq_close(in);
        return nullptr;
    }
    mq_attr a{};
    mq_getattr(out, &a);
    return std::make_unique<PosixMqChannel>(out, in, static_cast<size_t>(a.mq_msgsize),
                                            a.mq_maxmsg);
}

void RemovePosixMq(const Rendezvous& r) {
    mq_unlink(QueueName(r, "ab").c_str());
    mq_unlink(QueueName(r, "ba").c_str());
}

}  // namespace peerbench
