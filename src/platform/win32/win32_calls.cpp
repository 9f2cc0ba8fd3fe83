#include "platform/win32/win32_calls.h"

namespace sessionlink::platform {

namespace {

const FaultableCalls kRealCalls = {
    &::CreateFileMappingA, &::MapViewOfFile,  &::CreateMutexA,     &::CreateSemaphoreA,
    &::CreateWindowExW,    &::_beginthreadex, &::OpenFileMappingA, &::OpenMutexA,
    &::OpenSemaphoreA,     &::CreateEventW,
};

}  // namespace

FaultableCalls& Calls() {
    static FaultableCalls calls = kRealCalls;
    return calls;
}

const FaultableCalls& RealCalls() {
    return kRealCalls;
}

}  // namespace sessionlink::platform
