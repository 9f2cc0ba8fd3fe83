#pragma once

#include <string>
#include <vector>

namespace sessionlink::testing {

// A child-process role: test binaries re-run themselves as
// "<exe> --role NAME ARGS..." to play the other side of a cross-process test.
// The role's return value is the child's exit code, one of RoleExit; a role
// that can fail in several places of one kind prints which before it returns
// (the parent shows the child's output when it fails).
using RoleBody = int (*)(const std::vector<std::string>& args);

enum RoleExit : int {
    kRoleOk = 0,
    // It saw what it must not: a call that should fail succeeded, a value
    // differs from the one expected.
    kRoleUnexpected = 1,
    // It could not make or open what it plays with (a manager, a queue, the
    // events the parent made for it).
    kRoleSetUpFailed = 2,
    // A step of its script failed (a post, a lock, a write).
    kRoleStepFailed = 3,
    // What it waited for never came (the parent's signal, room in a ring).
    kRoleTimedOut = 4,
};

struct RoleRegistration {
    RoleRegistration(const char* name, RoleBody body);
};

// Runs the named role; -1 when no such role is registered.
int RunRole(const std::string& name, const std::vector<std::string>& args);

}  // namespace sessionlink::testing

// Defines a role: TEST_ROLE(writer) { ... use args ...; return 0; }
#define TEST_ROLE(name)                                                                           \
    static int Role_##name(const std::vector<std::string>& args);                                 \
    static ::sessionlink::testing::RoleRegistration roleRegistration_##name(#name, &Role_##name); \
    static int Role_##name([[maybe_unused]] const std::vector<std::string>& args)
