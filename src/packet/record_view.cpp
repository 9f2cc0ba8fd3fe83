/*
 * Builds a view of a packet's fields without copying their bytes.
 */
#include "packet/record_view.h"

#include "packet/share_packet.h"

namespace sessionlink {

RecordView RecordView::Of(const SharePacket& packet) {
    RecordView view;
    view.version = packet.version;
    view.destManager = packet.destManager;
    view.srcManager = packet.srcManager;
    view.sessionName = packet.sessionName;
    view.kind = packet.kind;
    view.msgType = packet.msgType;
    view.bodyLength = packet.body.Size();
    // A reused packet's empty body can still hold a block, so length 0 is mapped to null here.
    view.body = view.bodyLength == 0 ? nullptr : packet.body.Storage();
    return view;
}

}  // namespace sessionlink
