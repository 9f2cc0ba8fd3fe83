// A fixture for the order promise across a nested dispatch: a sender manager
// posts packets numbered 1 to 2 * kHalf to one session of a receiver
// manager, both owned by this thread. The first half waits in the receiver's
// incoming list before the first dispatch; the handler of packet 1 posts the
// second half, waits until it too waits in incoming, and then runs a nested
// dispatch the way the test chooses (a nested Dispatch call, or, on Windows,
// a message loop of its own). Every packet must reach the handler once, in
// the order posted.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "manager/manager_test_util.h"
#include "packet/share_packet.h"

namespace sessionlink::testing {

class NestedOrder {
  public:
    static constexpr int kHalf = 50;

    // nest: runs on the owner thread inside the handler of packet 1.
    explicit NestedOrder(std::function<void(SessionManager&)> nest) : nest(std::move(nest)) {
        receiverName = UniqueName("nested_rx");
        rx.SetUserData(this);
        rx.SetRecvHandler(&OnPacket);
        ready = receiver.Start(receiverName.c_str()) && receiver.InitSession(&rx, "rx") &&
                sender.Start(UniqueName("nested_tx").c_str()) && sender.InitSession(&tx, "tx");
    }
    ~NestedOrder() {
        sender.Stop();
        sender.WaitForEnd();
        receiver.Stop();
        receiver.WaitForEnd();
    }

    // Posts packets first..last and waits until the receiver holds them all
    // in incoming, undispatched.
    bool PostAndAwait(int first, int last) {
        for (int i = first; i <= last; ++i) {
            tagSharePacketData record{1,
                                      receiverName.c_str(),
                                      nullptr,
                                      "rx",
                                      7,
                                      sizeof i,
                                      reinterpret_cast<unsigned char*>(&i)};
            if (!sender.PostPacket(SharePacket::FromData(record))) return false;
        }
        const size_t expected = static_cast<size_t>(last - first + 1);
        return WaitUntil([&] { return ManagerInternals::IncomingCount(receiver) == expected; },
                         kWaitMs);
    }

    SessionManager receiver;
    SessionManager sender;
    bool ready = false;
    bool secondHalfWaited = false;
    std::vector<int> order;

  private:
    static void SESSIONLINK_CALL OnPacket(void* userData, const tagSharePacketData* packet) {
        auto* self = static_cast<NestedOrder*>(userData);
        int seq = 0;
        if (packet->dataLen == sizeof seq) std::memcpy(&seq, packet->data, sizeof seq);
        self->order.push_back(seq);
        if (seq != 1) return;
        self->secondHalfWaited = self->PostAndAwait(kHalf + 1, 2 * kHalf);
        self->nest(self->receiver);
    }

    std::function<void(SessionManager&)> nest;
    std::string receiverName;
    Session rx;
    Session tx;
};

// 1, 2, ..., 2 * kHalf.
inline std::vector<int> PostedOrder() {
    std::vector<int> all;
    for (int i = 1; i <= 2 * NestedOrder::kHalf; ++i) all.push_back(i);
    return all;
}

}  // namespace sessionlink::testing
