#pragma once

// The transports' openers, one per file; channel.cpp picks one per row.

#include <memory>
#include <string>

#include "channel.h"

namespace peerbench {

// Poll: handlers run after poll() of the dispatch descriptor; DispatchLoop:
// inside SessionManagerDispatch(m, 100). PollAndWait: as Poll, and every
// post waits for room in the peer's ring (SessionPostPacketWait), so that
// nothing is dropped and the sender needs no window.
enum class SessionlinkMode { Poll, DispatchLoop, PollAndWait };
std::unique_ptr<Channel> OpenSessionlink(Role role, const Rendezvous& r, SessionlinkMode mode,
                                         std::string* error);
std::unique_ptr<Channel> OpenBoostMq(Role role, const Rendezvous& r, std::string* error);
void RemoveBoostMq(const Rendezvous& r);
std::unique_ptr<Channel> OpenPosixMq(Role role, const Rendezvous& r, std::string* error);
void RemovePosixMq(const Rendezvous& r);
bool MakeSeqpacketPair(Rendezvous& r, std::string* error);
std::unique_ptr<Channel> OpenSeqpacket(Role role, const Rendezvous& r, std::string* error);
bool MakeFutexRings(Rendezvous& r, std::string* error);
// spin: the reader watches the ring without ever sleeping (the limit of a
// hand-off that never sleeps); else it sleeps on a futex.
std::unique_ptr<Channel> OpenFutexRing(Role role, const Rendezvous& r, bool spin,
                                       std::string* error);

}  // namespace peerbench
