#pragma once

#include <string>
#include <vector>

namespace sessionlink::testing {

// A child-process role: test binaries re-run themselves as
// "<exe> --role NAME ARGS..." to play the other side of a cross-process test.
// The role's return value is the child's exit code.
using RoleBody = int (*)(const std::vector<std::string>& args);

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
