/*
 * Maps role names to functions in a map built on first use, because the static RoleRegistration
 * objects that fill it live in other source files, whose order of construction is not fixed.
 */
#include "support/roles.h"

#include <map>

namespace sessionlink::testing {

namespace {

std::map<std::string, RoleBody>& Registry() {
    static std::map<std::string, RoleBody> roles;
    return roles;
}

}  // namespace

RoleRegistration::RoleRegistration(const char* name, RoleBody body) {
    Registry()[name] = body;
}

int RunRole(const std::string& name, const std::vector<std::string>& args) {
    auto it = Registry().find(name);
    return it == Registry().end() ? -1 : it->second(args);
}

}  // namespace sessionlink::testing
