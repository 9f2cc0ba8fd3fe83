/* Keeps the Wine prefix's desktop up for a whole test run.
 *
 * Wine starts the desktop process when the first process needs a window and
 * ends it soon after the last one has gone. Under a burst of processes that
 * start at once (ctest with many jobs) it can then fail to give a new
 * process its first window, and SessionManagerCreate fails for a reason that
 * lies in Wine alone. This program holds a window from before the first test
 * until the prefix's server is stopped, so that the desktop never comes and
 * goes during the run. Started by scripts/wine-prefix.sh; it writes
 * "desktop_keeper.ready" beside itself once it holds its window. */
#include <string.h>
#include <windows.h>

int main(void) {
    HWND window = CreateWindowExW(0, L"Message", NULL, 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                  GetModuleHandleW(NULL), NULL);
    if (window == NULL) return 1;

    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 2;
    char* slash = strrchr(path, '\\');
    const char ready[] = "desktop_keeper.ready";
    if (slash == NULL || (size_t)(slash + 1 - path) + sizeof ready > MAX_PATH) return 3;
    memcpy(slash + 1, ready, sizeof ready);
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 4;
    CloseHandle(file);

    /* Runs until the prefix's server ends it; WM_QUIT changes nothing. */
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) != -1) DispatchMessageW(&msg);
    return 5;
}
