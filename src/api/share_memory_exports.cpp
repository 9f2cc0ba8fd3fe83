// The ShareMemory family, and the one destroy entry point shared by every
// destroyable handle (exported under both ShareMemoryDestroy and
// SessionManagerDestroy).
#include <cstdint>

#include "api/export_guard.h"
#include "api/exported_handles.h"
#include "sessionlink/sessionlink.h"

using sessionlink::ExportedShareMemory;
using sessionlink::GuardExport;
using sessionlink::HandleBase;
using sessionlink::HandleFamily;
using sessionlink::ShareMemory;

namespace {

// What ShareMemoryGetHandle returns for a null or foreign handle: all bits
// set, Windows' INVALID_HANDLE_VALUE, on every platform: a sentinel, never
// dereferenced.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
void* const kNoRegionHandle = reinterpret_cast<void*>(~uintptr_t{0});

ExportedShareMemory* Region(void* handle) {
    return ExportedShareMemory::From(handle);
}

}  // namespace

extern "C" {

void* SESSIONLINK_CALL ShareMemoryCreate(void) {
    return GuardExport<void*>(nullptr, [] { return (new ExportedShareMemory)->ToHandle(); });
}

void SESSIONLINK_CALL ShareMemoryDestroy(void* handle) {
    if (handle == nullptr) return;
    HandleBase* object = HandleBase::FromHandle(handle);
    // Sessions are released through SessionDestroy, never destroyed here.
    if (object->Family() != HandleFamily::kShareMemory &&
        object->Family() != HandleFamily::kSessionManager)
        return;
    GuardExport([object] { object->Destroy(); });
}

bool SESSIONLINK_CALL ShareMemoryInit(void* handle, const char* name, unsigned long capacity) {
    ExportedShareMemory* region = Region(handle);
    if (region == nullptr) return false;
    // unsigned long is 64 bits wide on LP64: refuse what no region holds
    // before the value is narrowed to the header's 32-bit word.
    if (capacity > ShareMemory::kMaxCapacity) return false;
    return GuardExport(false, [&] { return region->Init(name, static_cast<uint32_t>(capacity)); });
}

bool SESSIONLINK_CALL ShareMemoryConnect(void* handle, const char* name) {
    ExportedShareMemory* region = Region(handle);
    if (region == nullptr) return false;
    return GuardExport(false, [&] { return region->Connect(name); });
}

bool SESSIONLINK_CALL ShareMemoryDisconnect(void* handle) {
    ExportedShareMemory* region = Region(handle);
    return region != nullptr && region->Disconnect();
}

const char* SESSIONLINK_CALL ShareMemoryGetName(void* handle) {
    ExportedShareMemory* region = Region(handle);
    return region == nullptr ? nullptr : region->GetName();
}

bool SESSIONLINK_CALL ShareMemoryCheckInit(void* handle) {
    ExportedShareMemory* region = Region(handle);
    return region != nullptr && region->CheckInit();
}

unsigned long SESSIONLINK_CALL ShareMemoryGetLength(void* handle) {
    ExportedShareMemory* region = Region(handle);
    return region == nullptr ? 0 : region->GetLength();
}

unsigned char* SESSIONLINK_CALL ShareMemoryGetBuffer(void* handle) {
    ExportedShareMemory* region = Region(handle);
    return region == nullptr ? nullptr : region->GetBuffer();
}

unsigned long SESSIONLINK_CALL ShareMemoryGetUseLength(void* handle) {
    ExportedShareMemory* region = Region(handle);
    return region == nullptr ? 0 : region->GetUseLength();
}

bool SESSIONLINK_CALL ShareMemoryAppendData(void* handle, unsigned char* source,
                                            unsigned long length) {
    ExportedShareMemory* region = Region(handle);
    if (region == nullptr) return false;
    // Longer than any region's capacity (a 64-bit unsigned long): never fits
    // the free room, so refused before narrowing.
    if (length > ShareMemory::kMaxCapacity) return false;
    return region->AppendData(source, static_cast<uint32_t>(length));
}

void* SESSIONLINK_CALL ShareMemoryGetHandle(void* handle) {
    ExportedShareMemory* region = Region(handle);
    return region == nullptr ? kNoRegionHandle : region->GetHandle();
}

}  // extern "C"
