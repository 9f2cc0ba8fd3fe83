// Boost.Interprocess message_queue: a queue of fixed-size slots in a named
// shared-memory segment, guarded by a process-shared mutex and condition
// variables; a full queue blocks the writer. One queue per direction, made
// by b.
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "message.h"
#include "transports.h"

#if PEERBENCH_HAVE_BOOST
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#endif

namespace peerbench {

#if PEERBENCH_HAVE_BOOST
namespace {

namespace bip = boost::interprocess;
constexpr size_t kDepth = 256;

// Both processes get the same token, so both arrive at the same two names, one ending in ab and
// one in ba.
std::string QueueName(const Rendezvous& r, const char* dir) {
    return "peerbench_" + r.token + "_" + dir;
}

// Boost's timed calls take an absolute time in UTC, not a duration, so this must be worked out
// anew for each call; local time would shift the limit by the zone's offset.
boost::posix_time::ptime Deadline(int ms) {
    return boost::posix_time::microsec_clock::universal_time() +
           boost::posix_time::milliseconds(ms);
}

// One end, seen from its own side: out_ is the queue it writes and in_ the one it reads. buf_ has
// to be as large as the largest message in_ can hold, because timed_receive throws on a smaller
// buffer.
class BoostMqChannel final : public Channel {
  public:
    BoostMqChannel(std::unique_ptr<bip::message_queue> out, std::unique_ptr<bip::message_queue> in,
                   size_t inMax)
        : out_(std::move(out)), in_(std::move(in)), buf_(inMax) {}

    bool Send(const uint8_t* data, size_t size) override {
        // Waits up to 5 s for a free slot, then returns false. Every message has priority 0, so
        // they arrive in the order sent.
        return out_->timed_send(data, size, 0, Deadline(5000));
    }

    int Receive(Sink& sink, int timeoutMs) override {
        bip::message_queue::size_type n = 0;
        unsigned prio = 0;
        if (!in_->timed_receive(buf_.data(), buf_.size(), n, prio, Deadline(timeoutMs))) return 0;
        // Hands over one message per call. The bytes lie in buf_, which the next Receive
        // overwrites.
        sink.OnMessage(buf_.data(), n);
        return 1;
    }

    size_t Window(size_t) const override { return 0; }
    size_t MaxMessage() const override { return kMaxMessage; }
    std::string Note() const override {
        return "message_queue of 256 slots of 64 KiB (a to b) and 4 KiB (b to a); blocks when full";
    }

  private:
    std::unique_ptr<bip::message_queue> out_, in_;
    std::vector<uint8_t> buf_;
};

}  // namespace

// B creates both queues and A opens them, so B must have finished first. The constructor's
// arguments swap with the role: B writes ba and reads ab, whose messages may be kMaxMessage long,
// while A reads replies of at most kMaxReply. Boost's exceptions end here as null with *error set.
std::unique_ptr<Channel> OpenBoostMq(Role role, const Rendezvous& r, std::string* error) {
    try {
        std::unique_ptr<bip::message_queue> ab, ba;
        if (role == Role::B) {
            // create_only throws if the name exists, so queues left over under this token are
            // removed first.
            RemoveBoostMq(r);
            ab = std::make_unique<bip::message_queue>(bip::create_only, QueueName(r, "ab").c_str(),
                                                      kDepth, kMaxMessage);
            ba = std::make_unique<bip::message_queue>(bip::create_only, QueueName(r, "ba").c_str(),
                                                      kDepth, kMaxReply);
            return std::make_unique<BoostMqChannel>(std::move(ba), std::move(ab), kMaxMessage);
        }
        ab = std::make_unique<bip::message_queue>(bip::open_only, QueueName(r, "ab").c_str());
        ba = std::make_unique<bip::message_queue>(bip::open_only, QueueName(r, "ba").c_str());
        return std::make_unique<BoostMqChannel>(std::move(ab), std::move(ba), kMaxReply);
    } catch (const std::exception& e) {
        *error = std::string("message_queue: ") + e.what();
        return nullptr;
    }
}

// Removing a name that does not exist just returns false, so this can be called whether or not the
// queues were made.
void RemoveBoostMq(const Rendezvous& r) {
    bip::message_queue::remove(QueueName(r, "ab").c_str());
    bip::message_queue::remove(QueueName(r, "ba").c_str());
}

#else

// Keeps the callers in channel.cpp linking without Boost; choosing this transport then fails when
// it is opened.
std::unique_ptr<Channel> OpenBoostMq(Role, const Rendezvous&, std::string* error) {
    *error = "built without the Boost headers (Debian libboost-dev)";
    return nullptr;
}
void RemoveBoostMq(const Rendezvous&) {}

#endif

}  // namespace peerbench
