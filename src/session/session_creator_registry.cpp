#include "session/session_creator_registry.h"

namespace sessionlink {

SessionCreatorRegistry& SessionCreatorRegistry::Instance() {
    // A function-local static is built on first use, built again on the next
    // call if its construction threw, and destroyed at unload.
    static SessionCreatorRegistry registry;
    return registry;
}

bool SessionCreatorRegistry::RegisterCreator(const char* name,
                                             const tagSessionCreatorNode& creator) {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> guard(lock);
    return creators.emplace(name, creator).second;
}

bool SessionCreatorRegistry::Find(const std::string& name, tagSessionCreatorNode* creator) const {
    std::lock_guard<std::mutex> guard(lock);
    auto it = creators.find(name);
    if (it == creators.end()) return false;
    *creator = it->second;
    return true;
}

}  // namespace sessionlink
