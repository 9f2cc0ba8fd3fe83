// The creator registry in a process that never made a manager: on Windows the
// manager's window class was then never registered there, and registration
// must not depend on it. Windows-only by nature: natively there is no window
// class.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "session/creator_registry_lookup.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"
#include "support/roles.h"
#include "support/window_class.h"

using sessionlink::testing::ChildProcess;
using sessionlink::testing::kRoleOk;
using sessionlink::testing::kRoleStepFailed;
using sessionlink::testing::kRoleUnexpected;
using sessionlink::testing::ManagerClassRegistered;
using sessionlink::testing::Recorded;
using sessionlink::testing::UniqueName;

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
