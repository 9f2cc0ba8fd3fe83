#pragma once

#include <windows.h>

namespace sessionlink::testing {

// The class of every manager's message-only window, spelled here on its own
// so that the tests check the library's name rather than reuse it.
inline constexpr const wchar_t* kWindowClass = L"TAVIQ_MSG_WIN_CLASS";

// Whether this process has the class registered (under the executable).
inline bool ManagerClassRegistered() {
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    return GetClassInfoExW(GetModuleHandleW(nullptr), kWindowClass, &info) != 0;
}

}  // namespace sessionlink::testing
