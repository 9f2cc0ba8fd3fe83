// gtest main that also serves as the entry of child-process roles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/roles.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
        std::vector<std::string> args(argv + 3, argv + argc);
        return sessionlink::testing::RunRole(argv[2], args);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
