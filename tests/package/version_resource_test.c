/* The version resource of the sessionlink.dll beside this program, read the
 * way Windows' file properties read it: the fixed file and product versions
 * and the version strings must carry the project version, and the
 * description the DLL's architecture (x86 or x64). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

/* Becomes the exit code. Expect counts a mismatch and goes on, so one run can report several. */
static int failures = 0;

static void Expect(int ok, const char* what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

/* The string value name from the US English, Unicode table, or NULL. */
static const wchar_t* StringValue(void* info, const wchar_t* name) {
    wchar_t path[128];
    void* value = NULL;
    UINT length = 0;
    /* For FileVersion the path becomes \StringFileInfo\040904B0\FileVersion. The result points
       into info, so it must not be used after info is freed. */
    swprintf(path, sizeof path / sizeof path[0], L"\\StringFileInfo\\040904B0\\%ls", name);
    if (!VerQueryValueW(info, path, &value, &length) || length == 0) return NULL;
    return (const wchar_t*)value;
}

int main(void) {
    wchar_t dll[MAX_PATH];
    /* With NULL this is the path of the running program, and n its length. The loop below moves n
       back to just after the last separator: C:\t\a.exe gives n = 5, and the DLL's name is then
       written over a.exe. */
    DWORD n = GetModuleFileNameW(NULL, dll, MAX_PATH);
    DWORD ignored = 0;
    DWORD size;
    void* info;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedLength = 0;
    const wchar_t* version = SESSIONLINK_EXPECTED_VERSION;
    /* MAKELONG takes the low word first, so minor goes below major. Version 1.2.3 gives ms
       0x00010002 and ls 0x00030000, whose low word, the fourth number, must be zero. */
    const DWORD ms = MAKELONG(SESSIONLINK_EXPECTED_MINOR, SESSIONLINK_EXPECTED_MAJOR);
    const DWORD ls = MAKELONG(0, SESSIONLINK_EXPECTED_PATCH);

    while (n > 0 && dll[n - 1] != L'\\' && dll[n - 1] != L'/') --n;
    wcscpy(dll + n, L"sessionlink.dll");
    size = GetFileVersionInfoSizeW(dll, &ignored);
    if (size == 0) {
        printf("FAILED: sessionlink.dll has no version resource\n");
        return 1;
    }
    info = malloc(size);
    Expect(info != NULL && GetFileVersionInfoW(dll, 0, size, info), "the resource reads back");
    /* The queries below need a filled block, so this failure ends the test at once. */
    if (failures != 0) return 1;

    /* The && order matters: fixed is read only after the query has succeeded and the length covers
       the whole structure. */
    Expect(VerQueryValueW(info, L"\\", (void**)&fixed, &fixedLength) &&
               fixedLength >= sizeof *fixed && fixed->dwSignature == VS_FFI_SIGNATURE,
           "a fixed file information block");
    /* If fixed is still null, the check above has already counted the failure. */
    if (fixed != NULL) {
        Expect(fixed->dwFileVersionMS == ms && fixed->dwFileVersionLS == ls,
               "the file version is the project version");
        Expect(fixed->dwProductVersionMS == ms && fixed->dwProductVersionLS == ls,
               "the product version is the project version");
        Expect(fixed->dwFileType == VFT_DLL, "the file type is a DLL");
    }
    {
        const wchar_t* fileVersion = StringValue(info, L"FileVersion");
        const wchar_t* productVersion = StringValue(info, L"ProductVersion");
        const wchar_t* productName = StringValue(info, L"ProductName");
        const wchar_t* original = StringValue(info, L"OriginalFilename");
        const wchar_t* description = StringValue(info, L"FileDescription");
        /* The null test comes before wcscmp, so a missing string counts as a failure instead of
           being dereferenced. */
        Expect(fileVersion != NULL && wcscmp(fileVersion, version) == 0, "FileVersion string");
        Expect(productVersion != NULL && wcscmp(productVersion, version) == 0,
               "ProductVersion string");
        Expect(productName != NULL && wcscmp(productName, L"sessionlink") == 0, "ProductName");
        Expect(original != NULL && wcscmp(original, L"sessionlink.dll") == 0, "OriginalFilename");
        Expect(description != NULL && wcscmp(description, SESSIONLINK_EXPECTED_DESCRIPTION) == 0,
               "FileDescription names the architecture");
        if (description != NULL) printf("FileDescription: %ls\n", description);
        /* With no failures, both fixed and productVersion are known to be non-null here. */
        if (failures == 0)
            printf(
                "sessionlink.dll version %ls (%u.%u.%u.%u)\n", productVersion,
                (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
                (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS));
    }
    /* The version strings and fixed point into this block, so it is freed after their last use. */
    free(info);
    return failures == 0 ? 0 : 1;
}
