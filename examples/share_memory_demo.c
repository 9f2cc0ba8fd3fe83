/* Two processes share a named region: this program creates it and appends
 * text, then starts a second copy of itself that connects by name and reads
 * the text back; the first appends more while the second watches. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "sessionlink/sessionlink.h"

/* Runs one program in two roles: started plainly it is the writer, started with "read" and two
   names it is the reader. The writer makes the event and the region before launching the reader,
   which opens both by name. The reader prints the text, waits for the event and prints again; its
   exit code becomes the writer's. */
static int reader(const char* name, const char* goName) {
    void* region = ShareMemoryCreate();
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, goName);
    if (!ShareMemoryConnect(region, name) || go == NULL) {
        printf("[reader] could not connect to '%s'\n", name);
        return 1;
    }
    printf("[reader] connected to '%s': capacity %lu bytes, %lu used\n", name,
           ShareMemoryGetLength(region), ShareMemoryGetUseLength(region));
    printf("[reader] reads: \"%.*s\"\n", (int)ShareMemoryGetUseLength(region),
           (const char*)ShareMemoryGetBuffer(region));
    if (WaitForSingleObject(go, 10000) != WAIT_OBJECT_0) return 1;
    printf("[reader] now %lu used: \"%.*s\"\n", ShareMemoryGetUseLength(region),
           (int)ShareMemoryGetUseLength(region), (const char*)ShareMemoryGetBuffer(region));
    ShareMemoryDestroy(region);
    CloseHandle(go);
    return 0;
}

/* strlen leaves out the terminating NUL, so the next append continues the text directly: 21 bytes,
   then 30 more, give 51 used. Readers must therefore print by length. */
static int append(void* region, const char* text) {
    return ShareMemoryAppendData(region, (unsigned char*)text, (unsigned long)strlen(text));
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "read") == 0) return reader(argv[2], argv[3]);

    char name[64], goName[64], self[MAX_PATH], cmd[3 * MAX_PATH];
    snprintf(name, sizeof name, "sessionlink_demo_region_%lu", GetCurrentProcessId());
    snprintf(goName, sizeof goName, "sessionlink_demo_go_%lu", GetCurrentProcessId());
    /* Manual-reset and initially unset: once set it stays set, so a reader that starts waiting
       late still gets through. */
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, goName);

    void* region = ShareMemoryCreate();
    if (!ShareMemoryInit(region, name, 256)) {
        printf("[writer] could not create '%s'\n", name);
        return 1;
    }
    append(region, "hello from the writer");
    printf("[writer] created '%s' with %lu bytes of room and appended %lu bytes\n", name,
           ShareMemoryGetLength(region), ShareMemoryGetUseLength(region));

    GetModuleFileNameA(NULL, self, MAX_PATH);
    /* The quotes keep a path with spaces as one argument, so the child sees argc 4. */
    snprintf(cmd, sizeof cmd, "\"%s\" read %s %s", self, name, goName);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(NULL, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        printf("[writer] could not start the reader\n");
        return 1;
    }
    Sleep(300);
    append(region, ", and more after you connected");
    printf("[writer] appended more; %lu bytes used\n", ShareMemoryGetUseLength(region));
    /* Set only after the append, so the woken reader finds the longer text. */
    SetEvent(go);
    DWORD code = 1;
    /* Outlasts the reader's own 10 s wait; on a time-out code stays 1. */
    if (WaitForSingleObject(pi.hProcess, 15000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, 1);
    printf("[writer] reader finished with code %lu\n", code);
    ShareMemoryDestroy(region);
    return (int)code;
}
