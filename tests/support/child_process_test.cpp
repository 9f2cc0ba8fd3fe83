// The child-process helper itself: what a child finds on its standard
// handles.
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "support/roles.h"

using sessionlink::testing::ChildProcess;

namespace {

constexpr uint32_t kChildTimeoutMs = 20000;

}  // namespace

// Reads its standard input: kRoleOk at once on end of input, kRoleUnexpected
// when bytes came.
TEST_ROLE(read_standard_input) {
    char byte = 0;
    DWORD got = 0;
    const BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
    std::printf("read %lu byte(s)\n", static_cast<unsigned long>(got));
    return ok && got == 0 ? sessionlink::testing::kRoleOk : sessionlink::testing::kRoleUnexpected;
}

// The test's own standard input is swapped for a pipe holding bytes: a child
// that inherited it would read them (or, on a terminal, wait for them). The
// child must find an empty input instead.
TEST(ChildProcess, GivesTheChildAnEmptyStandardInput) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writeEnd, "input", 5, &written, nullptr));
    const HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, readEnd));
    uint32_t code;
    std::string output;
    {
        ChildProcess child("read_standard_input", {});
        SetStdHandle(STD_INPUT_HANDLE, saved);
        ASSERT_TRUE(child.Started()) << child.Output();
        code = child.Wait(kChildTimeoutMs);
        output = child.Output();
    }
    EXPECT_EQ(code, 0u) << output;
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}
