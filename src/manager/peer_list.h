#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sessionlink {

// A remote end seen in traffic: the manager it belongs to and the session
// name the traffic was for.
struct Peer {
    std::string managerName;
    std::string sessionName;

    bool operator==(const Peer&) const = default;
};

// The peers a manager has exchanged packets with, oldest first, each pair
// once. The receive drain adds a pair for every distinct (source manager,
// session) it reads, and the records it reads were written by other
// processes, so the list is bounded:
//
// - A pair with an empty manager name is not recorded: no sweep could ever
//   find such a manager gone, so the pair would only take room.
// - The list holds at most kMaxPeers pairs and kMaxNameBytes bytes of names.
//   A new pair that would pass either limit makes room by pushing out the
//   oldest pair that was only ever learnt from a received record; only when
//   every pair was learnt from a delivery of this manager's own does the
//   oldest of all give way. Forged records then cannot push out the
//   destinations that local sessions posted to. A pair whose names alone
//   pass kMaxNameBytes is not recorded.
//
// A pair that gave way comes back with the next packet exchanged, as after a
// removal. Not locked: the manager holds its peerLock around every use.
class PeerList {
  public:
    enum class Source { kDelivery, kReceived };

    static constexpr size_t kMaxPeers = 1024;
    static constexpr size_t kMaxNameBytes = size_t{1} << 20;

    // Records the pair at the end unless it is there already (a delivery
    // then marks it as one) or the rules above keep it out.
    void Add(const std::string& managerName, const std::string& sessionName, Source source);
    // Removes the pair if it is there.
    void Remove(const std::string& managerName, const std::string& sessionName);
    void Clear();

    size_t Size() const { return entries.size(); }
    // The bytes of all names held, which kMaxNameBytes bounds.
    size_t NameBytes() const { return nameBytes; }
    const Peer& At(size_t index) const { return entries[index].peer; }
    void EraseAt(size_t index);
    std::vector<Peer> Pairs() const;

  private:
    struct Entry {
        Peer peer;
        bool delivered;
    };

    static size_t BytesOf(const Peer& peer) {
        return peer.managerName.size() + peer.sessionName.size();
    }
    // The entry that gives way when room is needed.
    size_t Victim() const;

    std::vector<Entry> entries;
    size_t nameBytes = 0;
};

}  // namespace sessionlink
