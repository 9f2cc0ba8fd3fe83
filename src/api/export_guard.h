#pragma once

#include <new>

#include "api/last_error.h"

namespace sessionlink {

// Runs the body of an exported function. Nothing may escape into a C caller:
// an allocation failure (or any other exception) becomes the function's
// failure default, with SESSIONLINK_E_RESOURCES (SESSIONLINK_E_SYSTEM for
// anything else) as the thread's last error. The body sets the code on its
// own returns.
template <typename Result, typename Body>
Result GuardExport(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return Fail(SESSIONLINK_E_RESOURCES, failure);
    } catch (...) {
        return Fail(SESSIONLINK_E_SYSTEM, failure);
    }
}

template <typename Body>
void GuardExport(Body&& body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc&) {
        SetLastErrorCode(SESSIONLINK_E_RESOURCES);
    } catch (...) {
        SetLastErrorCode(SESSIONLINK_E_SYSTEM);
    }
}

}  // namespace sessionlink
