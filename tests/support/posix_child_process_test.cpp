// The POSIX child process: what a child finds on its standard input (the
// counterpart of child_process_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/child_process.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

constexpr uint32_t kChildTimeoutMs = 20000;

// Reads its standard input: kRoleOk at once on end of input,
// kRoleUnexpected when bytes came.
TEST_ROLE(read_standard_input) {
    char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    std::printf("read returned %zd\n", got);
    return got == 0 ? kRoleOk : kRoleUnexpected;
}

// The test's own standard input is swapped for a pipe holding bytes: a child
// that inherited it would read them. The child must find an empty input.
TEST(ChildProcess, GivesTheChildAnEmptyStandardInput) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(write(pipeEnds[1], "input", 5), 5);
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(pipeEnds[0], STDIN_FILENO), 0);
    uint32_t code;
    std::string output;
    {
        ChildProcess child("read_standard_input", {});
        dup2(saved, STDIN_FILENO);
        ASSERT_TRUE(child.Started()) << child.Output();
        code = child.Wait(kChildTimeoutMs);
        output = child.Output();
    }
    EXPECT_EQ(code, 0u) << output;
    for (int fd : {saved, pipeEnds[0], pipeEnds[1]}) close(fd);
}

}  // namespace
}  // namespace sessionlink::testing
