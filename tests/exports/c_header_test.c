/* A C program that calls every exported function, linked against the import
 * library as a user's program would be. cxx_header_test.cpp compiles this
 * same file as C++, where the header's extern "C" block must make it import
 * the same plain names. The test run checks the import table of both
 * programs against the header, so a function left out is noticed. Exit code
 * 0 when every call did what it should. */
#include <stdio.h>
#include <windows.h>

static int HostPumpUntil(const int* counter, int want) {
    ULONGLONG deadline = GetTickCount64() + 15000;
    while (*counter < want && GetTickCount64() < deadline) {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
    }
    return *counter >= want;
}

static void HostSay(const char* line) {
    printf("%s\n", line);
}

static unsigned long HostProcessId(void) {
    return GetCurrentProcessId();
}

#include "every_function.h"

#ifdef __cplusplus
#define CALLER_LANGUAGE "C++"
#else
#define CALLER_LANGUAGE "C"
#endif

int main(void) {
    int failures = CallEveryFunction();
    if (failures != 0) {
        printf(CALLER_LANGUAGE " caller: %d check(s) failed\n", failures);
        return 1;
    }
    printf(CALLER_LANGUAGE " caller: every function called and answered as expected\n");
    return 0;
}
