// The process-wide creator registry, through its exported function, with the
// entries read back from the registry itself.
#include "session/session_creator_registry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "session/creator_registry_lookup.h"
#include "sessionlink/sessionlink.h"
#include "support/child_process.h"

using sessionlink::testing::Recorded;
using sessionlink::testing::UniqueName;

// Registrations in order; after each, the name holds the creator given.
TEST(SessionCreatorRegistry, OneCreatorPerNameAndTheFirstOneStays) {
    // Only the addresses count: each stands for one creator, and Recorded must give back the same
    // pointer.
    int first = 0, second = 0, third = 0, fourth = 0;
    // The registry lasts as long as the process, so a fixed name could already be taken by another
    // test.
    const std::string name = UniqueName("creator");
    std::string upper = name;
    // The cast keeps a negative char out of toupper, which would be undefined behaviour. The
    // prefix has lower-case letters, so upper differs from name.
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
    // Row order matters: the second row offers &second for a name that already holds &first, so it
    // expects false and still &first.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(SessionFactoryRegSessionCreator(row.name.c_str(), {row.creator}), row.result);
        EXPECT_EQ(Recorded(row.name), row.recorded);
    }
    EXPECT_EQ(Recorded(name), &first) << "unchanged by the later rows";
}

TEST(SessionCreatorRegistry, NullNameIsRefused) {
    // The creator is not null, so only the null name can cause the refusal.
    int creator = 0;
    EXPECT_FALSE(SessionFactoryRegSessionCreator(nullptr, {&creator}));
}
