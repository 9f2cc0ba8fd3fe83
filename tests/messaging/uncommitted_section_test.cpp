// A hostile process that makes a manager's receive queue itself, as a
// section whose pages are not all committed: a Windows matter by nature
// (sections made with SEC_RESERVE); natively every page of a section is
// committed when it is made.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "messaging/fixtures.h"
#include "support/child_process.h"
#include "support/message_pump.h"
#include "support/roles.h"

namespace sessionlink::testing {
namespace {

// args: manager name, bytes of the section to commit, ready event, quit
// event. Takes a manager's name the way a hostile process could: the three
// objects of its receive queue, the section made with SEC_RESERVE (its pages
// reserved, none or only the first ones committed), and the liveness mutex,
// so that senders find the manager alive and try to write to it.
TEST_ROLE(squatter) {
    const std::string& name = args[0];
    const SIZE_T commit = std::stoul(args[1]);
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, SEC_RESERVE | PAGE_READWRITE,
                                        0, RawQueue::kSectionSize, QueueSectionName(name).c_str());
    if (section == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return kRoleSetUpFailed;
    if (commit > 0) {
        void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
        if (view == nullptr || VirtualAlloc(view, commit, MEM_COMMIT, PAGE_READWRITE) == nullptr)
            return kRoleStepFailed;
    }
    HANDLE mutex = CreateMutexA(nullptr, FALSE, QueueMutexName(name).c_str());
    HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 5, QueueSemaphoreName(name).c_str());
    HANDLE alive = CreateMutexA(nullptr, FALSE, ActiveMutexName(name).c_str());
    if (mutex == nullptr || semaphore == nullptr || alive == nullptr) return kRoleSetUpFailed;
    Event ready = Event::Open(args[2]);
    Event quit = Event::Open(args[3]);
    if (!ready.Valid() || !quit.Valid()) return kRoleSetUpFailed;
    ready.Set();
    return quit.Wait(8 * kSoonMs) ? kRoleOk : kRoleTimedOut;
}

// A section under a queue's name whose pages are not all committed is refused
// by a connector and by a sender's queue Open: on Windows the first read of
// its header would fault in every process that posts to that name (Wine maps
// the pages readable, but reports them reserved all the same). The sender
// drops the packet (its destination looks alive, so without a notice) and
// goes on delivering to others: its send thread delivers in order, so a later
// packet arriving elsewhere shows the first was tried.
class UncommittedSection : public ::testing::TestWithParam<size_t> {};

TEST_P(UncommittedSection, IsRefusedByConnectorsAndSendersInsteadOfFaultingThem) {
    const std::string squatted = UniqueName("squatted");
    Event ready(UniqueName("ready"));
    Event quit(UniqueName("quit"));
    ChildProcess squatter("squatter",
                          {squatted, std::to_string(GetParam()), ready.name, quit.name});
    ASSERT_TRUE(squatter.WaitForSignalOrExit(ready, kSoonMs)) << squatter.Output();

    void* region = ShareMemoryCreate();
    EXPECT_FALSE(ShareMemoryConnect(region, QueueSectionName(squatted).c_str()));
    EXPECT_FALSE(ShareMemoryCheckInit(region));
    ShareMemoryDestroy(region);

    Manager sender;
    ASSERT_TRUE(sender.Start(UniqueName("poster")));
    Endpoint& out = sender.Open("out");
    Manager other;
    const std::string otherName = UniqueName("other");
    ASSERT_TRUE(other.Start(otherName));
    Endpoint& in = other.Open("in");
    EXPECT_TRUE(SessionManagerCheckDestActive(sender.handle, squatted.c_str()));
    ASSERT_TRUE(out.Post(squatted, "in", 1, std::vector<uint8_t>(64, 1)));
    ASSERT_TRUE(out.Post(otherName, "in", 2));
    ASSERT_TRUE(PumpUntil([&] { return !in.packets.empty(); }, kSoonMs));
    EXPECT_EQ(in.packets[0].msgType, 2);
    EXPECT_TRUE(out.failures.empty()) << "the squatted name looks alive: no notice";

    quit.Set();
    EXPECT_EQ(squatter.Wait(kSoonMs), 0u) << squatter.Output();
}

INSTANTIATE_TEST_SUITE_P(HostileInput, UncommittedSection, ::testing::Values(0u, 4096u),
                         [](const auto& info) {
                             return std::string(info.param == 0 ? "NothingCommitted"
                                                                : "FirstPageCommitted");
                         });

}  // namespace
}  // namespace sessionlink::testing
