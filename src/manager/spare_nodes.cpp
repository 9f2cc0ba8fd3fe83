/*
 * Recycles list nodes: Append splices a spare onto the caller's list, allocating only when none is
 * left, and Keep takes a list's nodes back, up to kMostNodes.
 */
#include "manager/spare_nodes.h"

#include <utility>

namespace sessionlink {

void SpareNodes::Append(std::list<PacketPtr>& list, PacketPtr packet) {
    taken = true;
    if (nodes.empty()) {
        list.push_back(std::move(packet));
        return;
    }
    list.splice(list.end(), nodes, nodes.begin());
    list.back() = std::move(packet);
}

void SpareNodes::Keep(std::list<PacketPtr>& list) {
    nodes.splice(nodes.end(), list);
    while (nodes.size() > kMostNodes) nodes.pop_back();
}

void SpareNodes::Trim() {
    // No Append since the last Trim: the spares are freed.
    if (!taken) nodes.clear();
    taken = false;
}

void SpareNodes::Clear() {
    nodes.clear();
    taken = false;
}

}  // namespace sessionlink
