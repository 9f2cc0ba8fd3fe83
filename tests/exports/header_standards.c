/* Uses the header's types and functions the way a caller does; valid C89
 * and C++98 both (header_standards.sh compiles it under each standard). */
#include <sessionlink/sessionlink.h>
#include <string.h>

static void SESSIONLINK_CALL OnPacket(void* userData, const tagSharePacketData* packet) {
    (void)userData;
    (void)packet;
}

int main(void) {
    tagSharePacketData packet;
    SessionManagerStats stats;
    RecvPacketHandler handler = OnPacket;
    bool(SESSIONLINK_CALL * post)(void*, const tagSharePacketData*) = SessionPostPacket;
    memset(&packet, 0, sizeof packet);
    memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    packet.destManager = "peer";
    (void)handler;
    (void)post;
    return (int)(stats.posted + (unsigned)packet.msgType);
}
