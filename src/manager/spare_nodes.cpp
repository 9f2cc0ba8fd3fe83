#include "manager/spare_nodes.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace sessionlink {

void SpareNodes::Append(std::list<PacketPtr>& list, PacketPtr packet) {
    if (nodes.empty()) {
        list.push_back(std::move(packet));
        lowWater = 0;
        return;
    }
    list.splice(list.end(), nodes, nodes.begin());
    list.back() = std::move(packet);
    lowWater = std::min(lowWater, nodes.size());
}

void SpareNodes::Keep(std::list<PacketPtr>& list) {
    nodes.splice(nodes.end(), list);
    while (nodes.size() > kMostNodes) nodes.pop_back();
}

void SpareNodes::Trim() {
    auto from = nodes.begin();
    std::advance(from,
                 static_cast<std::ptrdiff_t>(nodes.size() - std::min(lowWater, nodes.size())));
    nodes.erase(from, nodes.end());
    lowWater = nodes.size();
}

void SpareNodes::Clear() {
    nodes.clear();
    lowWater = 0;
}

}  // namespace sessionlink
