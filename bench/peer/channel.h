#pragma once

// One end of a two-way message channel between the two processes of a row.
// Each transport of the benchmark is one implementation; the workload
// (workload.h) runs the same steps over all of them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace peerbench {

// Takes each received message; the bytes are valid only during the call.
class Sink {
  public:
    virtual void OnMessage(const uint8_t* data, size_t size) = 0;

  protected:
    ~Sink() = default;
};

class Channel {
  public:
    virtual ~Channel() = default;

    // Sends one message. A transport that blocks the writer while the
    // reader is full blocks here (for at most a few seconds); false when
    // the message could not be handed over.
    virtual bool Send(const uint8_t* data, size_t size) = 0;

    // Waits up to timeoutMs for messages and hands each one that has
    // arrived to sink. Returns how many it handed over (0: the time passed
    // first), -1 on a transport error.
    virtual int Receive(Sink& sink, int timeoutMs) = 0;

    // How many data messages of `size` bytes a sender may have
    // unacknowledged: 0 for a transport that never drops (it blocks the
    // writer instead); otherwise the transport drops what finds the
    // reader's buffer full, and this many always fit.
    virtual size_t Window(size_t size) const = 0;

    // The largest message it carries from a to b (0: none, see Note()).
    virtual size_t MaxMessage() const = 0;

    // A line on how it is set up (queue depth, buffer size).
    virtual std::string Note() const = 0;
};

enum class Role { A, B };

// What the driver hands both processes of a row.
struct Rendezvous {
    std::string token;  // unique to the row, for named objects
    int fdA = -1;       // inherited descriptors, where the transport uses them
    int fdB = -1;
};

enum class Transport {
    SessionlinkPoll,
    SessionlinkDispatch,
    SessionlinkWait,
    BoostMessageQueue,
    PosixMq,
    Seqpacket,
    FutexRing,
    SpinRing,
};
constexpr int kTransportCount = 8;

const char* TransportName(Transport t);   // short name, for the command line and files
const char* TransportTitle(Transport t);  // the table's row title

// What the driver makes before it starts the two processes (descriptors
// they inherit); returns false with *error set when the transport is not
// available here.
bool PrepareRendezvous(Transport t, Rendezvous& r, std::string* error);
// Gives back what PrepareRendezvous and the processes made, even after a
// process was killed.
void CleanupRendezvous(Transport t, const Rendezvous& r);

// Opens this role's end; b is opened first, then a. Null with *error set on
// failure.
std::unique_ptr<Channel> OpenChannel(Transport t, Role role, const Rendezvous& r,
                                     std::string* error);

}  // namespace peerbench
