// The process-wide creator registry, through its exported function, with the
// entries read back from the registry itself.
#include "session/session_creator_registry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/roles.h"
#include "support/window_class.h"

using sessionlink::SessionCreatorRegistry;
using sessionlink::testing::ChildProcess;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::kRoleUnexpected;
using sessionlink::testing::ManagerClassRegistered;
using sessionlink::testing::UniqueName;

namespace {

// The creator recorded under name, or null when there is none.
void* Recorded(const std::string& name) {
    tagSessionCreatorNode found{nullptr};
    return SessionCreatorRegistry::Instance().Find(name, &found) ? found.creator : nullptr;
}

}  // namespace

// Registrations in order; after each, the name holds the creator given.
TEST(SessionCreatorRegistry, OneCreatorPerNameAndTheFirstOneStays) {
    int first = 0, second = 0, third = 0, fourth = 0;
    const std::string name = UniqueName("creator");
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const struct {
        const char* label;
        std::string name;
        void* creator;
        bool result;
        void* recorded;
    } rows[] = {
        {"first registration", name, &first, true, &first},
        {"second under the same name", name, &second, false, &first},
        {"differs only in case", upper, &third, true, &third},
        {"empty name", "", &fourth, true, &fourth},
        {"empty name again", "", &second, false, &fourth},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(SessionFactoryRegSessionCreator(row.name.c_str(), {row.creator}), row.result);
        EXPECT_EQ(Recorded(row.name), row.recorded);
    }
    EXPECT_EQ(Recorded(name), &first) << "unchanged by the later rows";
}

TEST(SessionCreatorRegistry, NullNameIsRefused) {
    int creator = 0;
    EXPECT_FALSE(SessionFactoryRegSessionCreator(nullptr, {&creator}));
}

TEST_ROLE(register_without_manager) {
    // args: creator name. Must succeed in a process that never made a manager
    // (so the manager's window class was never registered here).
    auto unexpected = [](const char* what) {
        std::printf("%s\n", what);
        return kRoleUnexpected;
    };
    if (ManagerClassRegistered()) return unexpected("the window class is registered already");
    int creator = 0;
    if (!SessionFactoryRegSessionCreator(args[0].c_str(), {&creator})) return kRoleStepFailed;
    if (Recorded(args[0]) != &creator) return unexpected("another creator was recorded");
    if (SessionFactoryRegSessionCreator(args[0].c_str(), {nullptr}))
        return unexpected("a second creator under the name was taken");
    return kRoleOk;
}

TEST(SessionCreatorRegistry, WorksInAProcessThatNeverMadeAManager) {
    ChildProcess child("register_without_manager", {UniqueName("lonely")});
    EXPECT_EQ(child.Wait(20000), 0u) << child.Output();
}
