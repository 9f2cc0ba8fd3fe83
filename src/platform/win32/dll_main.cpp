// The DLL's entry point. Loading does nothing of its own. Unloading
// (FreeLibrary, not process exit) gives back the window class, so that a
// later load can register it again with a window procedure that exists. The
// creator registry is a static and is destroyed by the runtime at unload.
#include "platform/win32/message_window.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        sessionlink::platform::win32::MessageWindow::UnregisterClass();
    }
    return TRUE;
}
