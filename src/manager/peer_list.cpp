/*
 * Keeps peers in a linearly searched vector, ordered by first sighting, beside a running total of
 * name bytes. Add and EraseAt adjust that total with each entry, so checking the byte limit needs
 * no walk. Add evicts through Victim and EraseAt until the new pair fits.
 */
#include "manager/peer_list.h"

#include <utility>

namespace sessionlink {

void PeerList::Add(const std::string& managerName, const std::string& sessionName, Source source) {
    if (managerName.empty()) return;
    for (Entry& entry : entries) {
        if (entry.peer.managerName == managerName && entry.peer.sessionName == sessionName) {
            // A repeat keeps its place in the order, and a received record doesn't clear an
            // earlier delivery mark.
            if (source == Source::kDelivery) entry.delivered = true;
            return;
        }
    }
    const size_t bytes = managerName.size() + sessionName.size();
    if (bytes > kMaxNameBytes) return;
    // Built before anything gives way, so that an allocation failure changes
    // nothing.
    Entry added{Peer{managerName, sessionName}, source == Source::kDelivery};
    entries.reserve(entries.size() + 1);
    // With 1,048,570 bytes held, a 10-byte pair passes the 1,048,576 limit, so entries go until at
    // most 1,048,566 remain.
    while (!entries.empty() && (entries.size() >= kMaxPeers || nameBytes + bytes > kMaxNameBytes))
        EraseAt(Victim());
    entries.push_back(std::move(added));  // room reserved: cannot throw
    nameBytes += bytes;
}

void PeerList::Remove(const std::string& managerName, const std::string& sessionName) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const Peer& peer = entries[i].peer;
        if (peer.managerName == managerName && peer.sessionName == sessionName) {
            EraseAt(i);
            return;
        }
    }
}

void PeerList::Clear() {
    entries.clear();
    nameBytes = 0;
}

void PeerList::EraseAt(size_t index) {
    // Subtracted before the erase, while the index still names this entry.
    nameBytes -= BytesOf(entries[index].peer);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<Peer> PeerList::Pairs() const {
    std::vector<Peer> pairs;
    pairs.reserve(entries.size());
    for (const Entry& entry : entries) pairs.push_back(entry.peer);
    return pairs;
}

size_t PeerList::Victim() const {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].delivered) return i;
    }
    // Needs a non-empty list, which Add's loop checks first.
    return 0;
}

}  // namespace sessionlink
