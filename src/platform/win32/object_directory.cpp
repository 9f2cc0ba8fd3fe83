#include "platform/object_directory.h"

#include <set>
#include <utility>

#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

namespace {

// The object directory calls of ntdll, which the SDK headers leave out:
// the one way to list the names of a session's kernel objects.
struct UnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct ObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    UnicodeString* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
struct DirectoryInformation {
    UnicodeString Name;
    UnicodeString TypeName;
};
using NtOpenDirectoryObjectFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*);
using NtQueryDirectoryObjectFn = LONG(NTAPI*)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, ULONG*,
                                              ULONG*);
using NtCloseFn = LONG(NTAPI*)(HANDLE);
constexpr ACCESS_MASK kDirectoryQuery = 0x0001;
constexpr ULONG kCaseInsensitive = 0x40;
constexpr int kMaxWalks = 4;

template <typename Fn>
Fn NtCall(const char* name) {
    FARPROC proc = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name);
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// Where the objects named without a prefix live: the caller's session's
// BaseNamedObjects (session 0 has the global one).
std::wstring DirectoryPath() {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    if (session == 0) return L"\\BaseNamedObjects";
    return L"\\Sessions\\" + std::to_wstring(session) + L"\\BaseNamedObjects";
}

std::string Narrow(const UnicodeString& s) {
    const int chars = static_cast<int>(s.Length / sizeof(WCHAR));
    if (chars == 0 || s.Buffer == nullptr) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, s.Buffer, chars, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, s.Buffer, chars, out.data(), n, nullptr, nullptr);
    return out;
}

bool KindOf(const UnicodeString& type, ObjectKind& kind) {
    const std::wstring t(type.Buffer != nullptr ? type.Buffer : L"", type.Length / sizeof(WCHAR));
    if (t == L"Section") {
        kind = ObjectKind::kSection;
    } else if (t == L"Mutant") {
        kind = ObjectKind::kMutex;
    } else if (t == L"Semaphore") {
        kind = ObjectKind::kSemaphore;
    } else {
        return false;
    }
    return true;
}

// What a failed open of a named object says of it: an object of another
// kind under the name is no object of the kind asked for.
Status OpenFailure(DWORD error) {
    const Status s = win32::StatusFromError(error);
    return s == Status::kWrongKind ? Status::kNotFound : s;
}

}  // namespace

void ObjectDirectory::View::Close() {
    if (base != nullptr) UnmapViewOfFile(base);
    data = nullptr;
    size = 0;
    base = nullptr;
    mapped = 0;
}

std::string ObjectDirectory::Location() {
    const std::wstring path = DirectoryPath();
    UnicodeString s{static_cast<USHORT>(path.size() * sizeof(WCHAR)), 0,
                    const_cast<PWSTR>(path.c_str())};
    return Narrow(s);
}

Status ObjectDirectory::List(std::vector<Entry>& out) {
    out.clear();
    auto open = NtCall<NtOpenDirectoryObjectFn>("NtOpenDirectoryObject");
    auto query = NtCall<NtQueryDirectoryObjectFn>("NtQueryDirectoryObject");
    auto close = NtCall<NtCloseFn>("NtClose");
    if (open == nullptr || query == nullptr || close == nullptr) return Status::kFailed;
    std::wstring path = DirectoryPath();
    UnicodeString name{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                       static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
    ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &name,
                                kCaseInsensitive,         nullptr, nullptr};
    HANDLE dir = nullptr;
    if (open(&dir, kDirectoryQuery, &attributes) < 0) return Status::kAccessDenied;
    // The context is a position in the directory, not a name: see the
    // header for why one walk is not enough while others remove objects.
    std::set<std::pair<std::string, ObjectKind>> seen;
    for (int walk = 0; walk < kMaxWalks; ++walk) {
        bool added = false;
        // One entry per call: Wine has no other form (it refuses a call
        // for several), and no guess at a buffer that holds them all.
        alignas(8) unsigned char buffer[4096];
        ULONG context = 0;
        for (BOOLEAN restart = TRUE;; restart = FALSE) {
            ULONG returned = 0;
            LONG status = query(dir, buffer, sizeof buffer, TRUE, restart, &context, &returned);
            if (status != 0 && status != 0x105) break;  // STATUS_NO_MORE_ENTRIES or a failure
            const auto* info = reinterpret_cast<const DirectoryInformation*>(buffer);
            ObjectKind kind{};
            if (!KindOf(info->TypeName, kind)) continue;
            std::string objectName = Narrow(info->Name);
            if (!objectName.empty()) added |= seen.emplace(std::move(objectName), kind).second;
        }
        if (!added && walk > 0) break;
    }
    close(dir);
    for (const auto& [objectName, kind] : seen) {
        // Windows keeps a name only while a handle holds it.
        out.push_back(Entry{objectName, kind, true, 0});
    }
    return Status::kOk;
}

Status ObjectDirectory::Find(const char* name, ObjectKind kind, Entry& out) {
    if (win32::Unnamed(name) || win32::NameTooLong(name)) return Status::kInvalidName;
    HANDLE h = Calls().openForProbe(static_cast<unsigned>(kind), name);
    if (h == nullptr) return OpenFailure(GetLastError());
    CloseHandle(h);
    out = Entry{name, kind, true, 0};
    return Status::kOk;
}

Status ObjectDirectory::ReclaimDead(std::vector<Entry>& removed) {
    // Nothing outlives its holders on Windows.
    removed.clear();
    return Status::kOk;
}

Status ObjectDirectory::MapReadOnly(const char* name, View& out) {
    out.Close();
    if (win32::Unnamed(name) || win32::NameTooLong(name)) return Status::kInvalidName;
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (mapping == nullptr) return OpenFailure(GetLastError());
    void* base = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    // The view keeps the memory, not the name.
    CloseHandle(mapping);
    if (base == nullptr) return Status::kNoResources;
    // Only the committed pages from the start are readable: a section made
    // with SEC_RESERVE by someone else would fault on the rest.
    MEMORY_BASIC_INFORMATION mbi{};
    size_t readable = 0;
    if (VirtualQuery(base, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_COMMIT)
        readable = mbi.RegionSize;
    out = View(base, readable);
    return Status::kOk;
}

}  // namespace sessionlink::platform
