// Loading and unloading sessionlink.dll at run time. This binary must not
// import the DLL: FreeLibrary would then not unload it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/window_class.h"

using sessionlink::testing::ManagerClassRegistered;
using sessionlink::testing::PumpUntil;
using sessionlink::testing::UniqueName;

namespace {

std::wstring DllPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"sessionlink.dll";
}

// The exported functions of one load of the library.
struct Library {
    HMODULE module = LoadLibraryW(DllPath().c_str());

    template <typename Fn>
    Fn Get(const char* name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    decltype(&SessionManagerCreate) create =
        Get<decltype(&SessionManagerCreate)>("SessionManagerCreate");
    decltype(&SessionManagerDestroy) destroy =
        Get<decltype(&SessionManagerDestroy)>("SessionManagerDestroy");
    decltype(&SessionManagerStart) start =
        Get<decltype(&SessionManagerStart)>("SessionManagerStart");
    decltype(&SessionManagerInitSession) initSession =
        Get<decltype(&SessionManagerInitSession)>("SessionManagerInitSession");
    decltype(&SessionCreate) sessionCreate = Get<decltype(&SessionCreate)>("SessionCreate");
    decltype(&SessionDestroy) sessionDestroy = Get<decltype(&SessionDestroy)>("SessionDestroy");
    decltype(&SessionSetUserData) setUserData =
        Get<decltype(&SessionSetUserData)>("SessionSetUserData");
    decltype(&SessionSetSendFailHandler) setSendFailHandler =
        Get<decltype(&SessionSetSendFailHandler)>("SessionSetSendFailHandler");
    decltype(&SessionPostPacket) post = Get<decltype(&SessionPostPacket)>("SessionPostPacket");

    bool Complete() const {
        return module && create && destroy && start && initSession && sessionCreate &&
               sessionDestroy && setUserData && setSendFailHandler && post;
    }
};

void SESSIONLINK_CALL CountFail(void* userData, const char*) {
    ++*static_cast<int*>(userData);
}

}  // namespace

// The first load registers the window class under the executable's module;
// unloading must give it back, or a second load would find it registered with
// a window procedure in the unloaded image.
TEST(LibraryUnload, TheWindowClassGoesWithTheLibraryAndASecondLoadWorks) {
    ASSERT_EQ(GetModuleHandleW(L"sessionlink.dll"), nullptr) << "not imported by this binary";
    ASSERT_FALSE(ManagerClassRegistered());
    {
        Library first;
        ASSERT_TRUE(first.Complete());
        void* m = first.create();
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(ManagerClassRegistered());
        first.destroy(m);
        ASSERT_TRUE(FreeLibrary(first.module));
    }
    ASSERT_EQ(GetModuleHandleW(L"sessionlink.dll"), nullptr) << "the library was unloaded";
    EXPECT_FALSE(ManagerClassRegistered());

    // Loaded again, a manager dispatches: a post to a manager that does not
    // exist comes back as a send-failure notice through the window.
    Library second;
    ASSERT_TRUE(second.Complete());
    void* m = second.create();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(second.start(m, UniqueName("reloaded").c_str()));
    void* session = second.sessionCreate();
    int failures = 0;
    second.setUserData(session, &failures);
    second.setSendFailHandler(session, &CountFail);
    ASSERT_TRUE(second.initSession(m, session, "s"));
    const std::string nobody = UniqueName("nobody");
    tagSharePacketData record{1, nobody.c_str(), nullptr, "s", 0, 0, nullptr};
    ASSERT_TRUE(second.post(session, &record));
    EXPECT_TRUE(PumpUntil([&] { return failures == 1; }, 10000));
    second.destroy(m);
    second.sessionDestroy(session);
    EXPECT_TRUE(FreeLibrary(second.module));
    EXPECT_FALSE(ManagerClassRegistered());
}

// A FreeLibrary while a manager still runs must not unmap the code its
// threads are in: the library stays loaded until the manager is destroyed.
TEST(LibraryUnload, ARunningManagerKeepsTheLibraryLoadedUntilItIsDestroyed) {
    ASSERT_EQ(GetModuleHandleW(L"sessionlink.dll"), nullptr) << "not imported by this binary";
    Library first;
    ASSERT_TRUE(first.Complete());
    void* m = first.create();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(first.start(m, UniqueName("pinned").c_str()));
    void* session = first.sessionCreate();
    int failures = 0;
    first.setUserData(session, &failures);
    first.setSendFailHandler(session, &CountFail);
    ASSERT_TRUE(first.initSession(m, session, "s"));
    ASSERT_TRUE(FreeLibrary(first.module));
    ASSERT_EQ(GetModuleHandleW(L"sessionlink.dll"), first.module)
        << "unloaded under a running manager";

    // Still working: its threads deliver, its window dispatches.
    const std::string nobody = UniqueName("nobody");
    tagSharePacketData record{1, nobody.c_str(), nullptr, "s", 0, 0, nullptr};
    ASSERT_TRUE(first.post(session, &record));
    EXPECT_TRUE(PumpUntil([&] { return failures == 1; }, 10000));

    // Loaded again it is the same image; destroying the manager gives the
    // library back with the last reference.
    Library again;
    ASSERT_EQ(again.module, first.module);
    again.destroy(m);
    again.sessionDestroy(session);
    ASSERT_TRUE(FreeLibrary(again.module));
    EXPECT_EQ(GetModuleHandleW(L"sessionlink.dll"), nullptr) << "the library was unloaded";
    EXPECT_FALSE(ManagerClassRegistered());
}
