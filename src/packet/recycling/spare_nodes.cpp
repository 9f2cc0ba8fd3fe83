/*
 * Splices nodes between a packet list and a reserve, reporting what each Append leaves to the
 * UnusedMark that decides how many Trim frees.
 */
#include "packet/recycling/spare_nodes.h"

#include <utility>

namespace sessionlink {

void SpareNodes::Append(std::list<PacketPtr>& list, PacketPtr packet) {
    if (nodes.empty()) {
        // Records that the reserve ran dry: if Keep then brings in 5 nodes, the next Trim sees a
        // low of 0 and frees none.
        unused.Took(0);
        list.push_back(std::move(packet));
        return;
    }
    list.splice(list.end(), nodes, nodes.begin());
    list.back() = std::move(packet);
    unused.Took(nodes.size());
}

void SpareNodes::Keep(std::list<PacketPtr>& list) {
    nodes.splice(nodes.end(), list);
    while (nodes.size() > kMostNodes) nodes.pop_back();
}

void SpareNodes::Trim() {
    for (size_t n = unused.EndPeriod(nodes.size()); n > 0; --n) nodes.pop_back();
}

void SpareNodes::Clear() {
    nodes.clear();
    unused.Emptied();
}

}  // namespace sessionlink
