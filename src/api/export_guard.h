#pragma once

#include <new>

namespace sessionlink {

// Runs the body of an exported function. Nothing may escape into a C caller:
// an allocation failure (or any other exception) becomes the function's
// failure default.
template <typename Result, typename Body>
Result GuardExport(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename Body>
void GuardExport(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace sessionlink
