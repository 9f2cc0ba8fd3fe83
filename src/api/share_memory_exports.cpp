// The ShareMemory family, and the one destroy entry point shared by every
// destroyable handle (exported under both ShareMemoryDestroy and
// SessionManagerDestroy).
#include <cstdint>

#include "api/export_guard.h"
#include "api/exported_handles.h"
#include "api/last_error.h"
#include "sessionlink/sessionlink.h"

using sessionlink::CodeForStatus;
using sessionlink::ExportedShareMemory;
using sessionlink::Fail;
using sessionlink::GuardExport;
using sessionlink::HandleBase;
using sessionlink::HandleFamily;
using sessionlink::HandleRegistry;
using sessionlink::Pinned;
using sessionlink::RefusedHandle;
using sessionlink::ShareMemory;
using sessionlink::Succeed;

namespace {

// What ShareMemoryGetHandle returns for a null or foreign handle: all bits
// set, Windows' INVALID_HANDLE_VALUE, on every platform: a sentinel, never
// dereferenced.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
void* const kNoRegionHandle = reinterpret_cast<void*>(~uintptr_t{0});

using Region = Pinned<ExportedShareMemory>;

// The result of a query of a region: `value` when the region is
// initialised, else `idle` with SESSIONLINK_E_NOT_STARTED.
template <typename Result>
Result Query(const ExportedShareMemory& region, Result value, Result idle) {
    return region.CheckInit() ? Succeed(value) : Fail(SESSIONLINK_E_NOT_STARTED, idle);
}

// Init or Connect of a live region: the caller's mistakes are told before
// the region is asked (a handle is used by one thread at a time, so its state
// holds still meanwhile); what the region then says is the reason.
template <typename Open>
bool Opening(ExportedShareMemory& region, const char* name, Open&& open) {
    if (name == nullptr) return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    if (region.CheckInit()) return Fail(SESSIONLINK_E_ALREADY_STARTED, false);
    const sessionlink::ObjectResult opened = open();
    if (opened) return Succeed(true);
    return Fail(CodeForStatus(opened.Why(), SESSIONLINK_E_SYSTEM), false);
}

}  // namespace

extern "C" {

void* SESSIONLINK_CALL ShareMemoryCreate(void) {
    return GuardExport<void*>(nullptr,
                              [] { return Succeed((new ExportedShareMemory)->ToHandle()); });
}

void SESSIONLINK_CALL ShareMemoryDestroy(void* handle) {
    HandleRegistry::Pin pin(handle);
    if (!pin) {
        sessionlink::SetLastErrorCode(SESSIONLINK_E_HANDLE_NOT_LIVE);
        return;
    }
    HandleBase* object = pin.Object();
    // Sessions are released through SessionDestroy, never destroyed here.
    if (object->Family() != HandleFamily::kShareMemory &&
        object->Family() != HandleFamily::kSessionManager) {
        sessionlink::SetLastErrorCode(SESSIONLINK_E_WRONG_FAMILY);
        return;
    }
    sessionlink::SetLastErrorCode(SESSIONLINK_OK);
    // Only the first destroy of a handle goes on; from here no call on it
    // starts. The object is freed when the last call using it ends: this
    // pin's, unless another thread is inside a call on it.
    if (!pin.Retire()) return;
    GuardExport([object] { object->Retiring(); });
}

bool SESSIONLINK_CALL ShareMemoryInit(void* handle, const char* name, unsigned long capacity) {
    Region region(handle);
    if (!region) return Fail(RefusedHandle(handle), false);
    // unsigned long is 64 bits wide on LP64: refuse what no region holds
    // before the value is narrowed to the header's 32-bit word.
    if (capacity > ShareMemory::kMaxCapacity) return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    return GuardExport(false, [&] {
        return Opening(*region.Get(), name,
                       [&] { return region->Init(name, static_cast<uint32_t>(capacity)); });
    });
}

bool SESSIONLINK_CALL ShareMemoryConnect(void* handle, const char* name) {
    Region region(handle);
    if (!region) return Fail(RefusedHandle(handle), false);
    return GuardExport(
        false, [&] { return Opening(*region.Get(), name, [&] { return region->Connect(name); }); });
}

bool SESSIONLINK_CALL ShareMemoryDisconnect(void* handle) {
    Region region(handle);
    if (!region) return Fail(RefusedHandle(handle), false);
    return region->Disconnect() ? Succeed(true) : Fail(SESSIONLINK_E_NOT_STARTED, false);
}

const char* SESSIONLINK_CALL ShareMemoryGetName(void* handle) {
    Region region(handle);
    if (!region) return Fail<const char*>(RefusedHandle(handle), nullptr);
    return Succeed(region->GetName());
}

bool SESSIONLINK_CALL ShareMemoryCheckInit(void* handle) {
    Region region(handle);
    if (!region) return Fail(RefusedHandle(handle), false);
    // false for a region that holds no section is an answer, not a failure.
    return Succeed(region->CheckInit());
}

unsigned long SESSIONLINK_CALL ShareMemoryGetLength(void* handle) {
    Region region(handle);
    if (!region) return Fail(RefusedHandle(handle), 0ul);
    return Query<unsigned long>(*region.Get(), region->GetLength(), 0);
}

unsigned char* SESSIONLINK_CALL ShareMemoryGetBuffer(void* handle) {
    Region region(handle);
    if (!region) return Fail<unsigned char*>(RefusedHandle(handle), nullptr);
    return Query<unsigned char*>(*region.Get(), region->GetBuffer(), nullptr);
}

unsigned long SESSIONLINK_CALL ShareMemoryGetUseLength(void* handle) {
    Region region(handle);
    if (!region) return Fail(RefusedHandle(handle), 0ul);
    return Query<unsigned long>(*region.Get(), region->GetUseLength(), region->GetUseLength());
}

bool SESSIONLINK_CALL ShareMemoryAppendData(void* handle, unsigned char* source,
                                            unsigned long length) {
    Region region(handle);
    if (!region) return Fail(RefusedHandle(handle), false);
    // Nothing to copy from: refused before the region is looked at, so
    // that no byte is read through the null pointer.
    if (source == nullptr && length > 0) return Fail(SESSIONLINK_E_INVALID_ARGUMENT, false);
    if (!region->CheckInit()) return Fail(SESSIONLINK_E_NOT_STARTED, false);
    // Longer than any region's capacity (a 64-bit unsigned long): never fits
    // the free room, so refused before narrowing.
    if (length > ShareMemory::kMaxCapacity) return Fail(SESSIONLINK_E_RESOURCES, false);
    const sessionlink::platform::Status appended =
        region->AppendData(source, static_cast<uint32_t>(length));
    if (appended == sessionlink::platform::Status::kOk) return Succeed(true);
    return Fail(CodeForStatus(appended, SESSIONLINK_E_SYSTEM), false);
}

void* SESSIONLINK_CALL ShareMemoryGetHandle(void* handle) {
    Region region(handle);
    if (!region) return Fail(RefusedHandle(handle), kNoRegionHandle);
    return Query<void*>(*region.Get(), region->GetHandle(), nullptr);
}

}  // extern "C"
