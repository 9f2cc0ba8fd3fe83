// The ShareMemory family, and the one destroy entry point shared by every
// destroyable handle (exported under both ShareMemoryDestroy and
// SessionManagerDestroy).
#include "kernel/share_memory.h"
#include "session/export_guard.h"
#include "sessionlink/sessionlink.h"

using sessionlink::ExportedObject;
using sessionlink::GuardExport;
using sessionlink::ShareMemory;

extern "C" {

void* SESSIONLINK_CALL ShareMemoryCreate(void) {
    return GuardExport<void*>(nullptr, [] { return ExportedObject::ToHandle(new ShareMemory); });
}

void SESSIONLINK_CALL ShareMemoryDestroy(void* handle) {
    if (handle == nullptr) return;
    // Goes through the common base, not As<ShareMemory>, because the handle may equally be a
    // session manager; the virtual-style Destroy call leaves the disposal to the object itself.
    GuardExport([handle] { ExportedObject::FromHandle(handle)->Destroy(); });
}

bool SESSIONLINK_CALL ShareMemoryInit(void* handle, const char* name, unsigned long capacity) {
    if (handle == nullptr) return false;
    return GuardExport(
        false, [&] { return ExportedObject::As<ShareMemory>(handle)->Init(name, capacity); });
}

bool SESSIONLINK_CALL ShareMemoryConnect(void* handle, const char* name) {
    if (handle == nullptr) return false;
    return GuardExport(false,
                       [&] { return ExportedObject::As<ShareMemory>(handle)->Connect(name); });
}

// Called without GuardExport, like the functions after it, so the methods behind them must not
// throw: an exception would leave through a C interface.
bool SESSIONLINK_CALL ShareMemoryDisconnect(void* handle) {
    if (handle == nullptr) return false;
    return ExportedObject::As<ShareMemory>(handle)->Disconnect();
}

const char* SESSIONLINK_CALL ShareMemoryGetName(void* handle) {
    if (handle == nullptr) return nullptr;
    return ExportedObject::As<ShareMemory>(handle)->GetName();
}

bool SESSIONLINK_CALL ShareMemoryCheckInit(void* handle) {
    if (handle == nullptr) return false;
    return ExportedObject::As<ShareMemory>(handle)->CheckInit();
}

unsigned long SESSIONLINK_CALL ShareMemoryGetLength(void* handle) {
    if (handle == nullptr) return 0;
    return ExportedObject::As<ShareMemory>(handle)->GetLength();
}

// Gives direct access to the mapped bytes, with no copy made. Disconnect unmaps the view, so a
// pointer kept from before it must not be used afterwards.
unsigned char* SESSIONLINK_CALL ShareMemoryGetBuffer(void* handle) {
    if (handle == nullptr) return nullptr;
    return ExportedObject::As<ShareMemory>(handle)->GetBuffer();
}

// 0 stands for a null handle as well as for a region with nothing appended. An object not yet
// initialised answers 0xFFFFFFFF instead.
unsigned long SESSIONLINK_CALL ShareMemoryGetUseLength(void* handle) {
    if (handle == nullptr) return 0;
    return ExportedObject::As<ShareMemory>(handle)->GetUseLength();
}

// Appending moves the use length on: after Init it is 0, and 5 appended bytes make it 5, which a
// process connected to the same name reads too.
bool SESSIONLINK_CALL ShareMemoryAppendData(void* handle, unsigned char* source,
                                            unsigned long length) {
    if (handle == nullptr) return false;
    return ExportedObject::As<ShareMemory>(handle)->AppendData(source, length);
}

// A null handle gives INVALID_HANDLE_VALUE, not null, so a caller has to test for both. The handle
// is passed on without being duplicated here.
void* SESSIONLINK_CALL ShareMemoryGetHandle(void* handle) {
    if (handle == nullptr) return INVALID_HANDLE_VALUE;
    return ExportedObject::As<ShareMemory>(handle)->GetHandle();
}

}  // extern "C"
