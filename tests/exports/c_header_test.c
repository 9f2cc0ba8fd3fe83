/* The public header compiles as C and links against the DLL from C. */
#include <stdio.h>

#include "sessionlink/sessionlink.h"

int main(void) {
    tagSharePacketData packet;
    void* region = ShareMemoryCreate();
    bool ok = region != NULL && !ShareMemoryCheckInit(region) &&
              ShareMemoryGetUseLength(region) == 0xFFFFFFFFul;
    ShareMemoryDestroy(region);
    ok = ok && sizeof packet == 26;
    printf("%s\n", ok ? "C caller ok" : "C caller FAILED");
    return ok ? 0 : 1;
}
