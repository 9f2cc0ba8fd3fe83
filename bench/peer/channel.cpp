/*
 * Turns a Transport value into its names and into the calls that set it up, open it and clear it
 * away. PrepareRendezvous runs in the driver before the two processes start, OpenChannel then
 * gives a role its end, and CleanupRendezvous comes last. The Rendezvous carries what they share:
 * a token and, for some transports, two descriptors. A new transport needs a case in both name
 * switches and in OpenChannel, and one in the other two if it needs descriptors or leaves named
 * objects.
 */
#include "channel.h"

#include <unistd.h>

#include "transports.h"

namespace peerbench {

// The driver passes this text after --transport, so the names must stay distinct.
const char* TransportName(Transport t) {
    switch (t) {
        case Transport::SessionlinkPoll:
            return "sessionlink-poll";
        case Transport::SessionlinkDispatch:
            return "sessionlink-dispatch";
        case Transport::SessionlinkWait:
            return "sessionlink-wait";
        case Transport::BoostMessageQueue:
            return "boost-mq";
        case Transport::PosixMq:
            return "posix-mq";
        case Transport::Seqpacket:
            return "seqpacket";
        case Transport::FutexRing:
            return "futex-ring";
        case Transport::SpinRing:
            return "spin-ring";
    }
    return "?";
}

const char* TransportTitle(Transport t) {
    switch (t) {
        case Transport::SessionlinkPoll:
            return "sessionlink (poll on the dispatch descriptor)";
        case Transport::SessionlinkDispatch:
            return "sessionlink (SessionManagerDispatch(m, 100) loop)";
        case Transport::SessionlinkWait:
            return "sessionlink, the post that waits for room (SessionPostPacketWait)";
        case Transport::BoostMessageQueue:
            return "Boost.Interprocess message_queue";
        case Transport::PosixMq:
            return "POSIX mq";
        case Transport::Seqpacket:
            return "Unix seqpacket socket";
        case Transport::FutexRing:
            return "futex SPSC ring (wake only a sleeping reader)";
        case Transport::SpinRing:
            return "spinning SPSC ring (the reader never sleeps)";
    }
    return "?";
}

bool PrepareRendezvous(Transport t, Rendezvous& r, std::string* error) {
    switch (t) {
        case Transport::Seqpacket:
            return MakeSeqpacketPair(r, error);
        case Transport::FutexRing:
        case Transport::SpinRing:
            return MakeFutexRings(r, error);
        // The remaining transports need no inherited descriptors, so both stay at -1.
        default:
            return true;
    }
}

void CleanupRendezvous(Transport t, const Rendezvous& r) {
    // A caller that has already closed its descriptors must pass -1 here, or the same number would
    // be closed twice and might by then belong to something else.
    if (r.fdA >= 0) close(r.fdA);
    if (r.fdB >= 0) close(r.fdB);
    // These queues outlive the processes that opened them, so they are removed here, even after a
    // kill.
    if (t == Transport::BoostMessageQueue) RemoveBoostMq(r);
    if (t == Transport::PosixMq) RemovePosixMq(r);
}

std::unique_ptr<Channel> OpenChannel(Transport t, Role role, const Rendezvous& r,
                                     std::string* error) {
    switch (t) {
        case Transport::SessionlinkPoll:
            return OpenSessionlink(role, r, SessionlinkMode::Poll, error);
        case Transport::SessionlinkDispatch:
            return OpenSessionlink(role, r, SessionlinkMode::DispatchLoop, error);
        case Transport::SessionlinkWait:
            return OpenSessionlink(role, r, SessionlinkMode::PollAndWait, error);
        case Transport::BoostMessageQueue:
            return OpenBoostMq(role, r, error);
        case Transport::PosixMq:
            return OpenPosixMq(role, r, error);
        case Transport::Seqpacket:
            return OpenSeqpacket(role, r, error);
        case Transport::FutexRing:
            // Both ring transports share one implementation; the flag is false for the futex
            // reader and true for the spinning one.
            return OpenFutexRing(role, r, false, error);
        case Transport::SpinRing:
            return OpenFutexRing(role, r, true, error);
    }
    *error = "unknown transport";
    return nullptr;
}

}  // namespace peerbench
