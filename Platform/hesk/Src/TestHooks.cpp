#include "hesk/TestHooks.h"

#include <mutex>
#include <new>

#include "Hooks.h"
#include "hesk/threads/RecursiveMutex.h"

namespace hesk {
namespace internal {

std::atomic<testing::GateWaitHook> gGateWaitHook{nullptr};
std::atomic<testing::ImmutableStringReleaseHook> gImmutableStringReleaseHook{nullptr};
std::atomic<unsigned> gFailingSmallBlockAllocations{0};
std::atomic<bool> gContractReportsThrow{false};
std::atomic<testing::GuardedFailurePolicy> gGuardedFailurePolicy{
    testing::GuardedFailurePolicy::kContainAndReport};

namespace {
std::mutex& ReportHookMutex()
{
    // Constant-initialised and trivially destructible: usable until the end.
    static std::mutex sMutex;
    return sMutex;
}
testing::ContractReportHook& ReportHook()
{
    // Never destroyed (a report may come while the process exits), and not
    // on the heap, so that an unload of the library leaves nothing behind.
    alignas(testing::ContractReportHook) static unsigned char
        sStorage[sizeof(testing::ContractReportHook)];
    static testing::ContractReportHook* sHook = new (sStorage) testing::ContractReportHook;
    return *sHook;
}
}  // namespace

bool CallContractReportHook(const testing::ContractReport& inReport)
{
    testing::ContractReportHook hook;
    {
        std::lock_guard<std::mutex> lock(ReportHookMutex());
        hook = ReportHook();
    }
    if (!hook) {
        return false;
    }
    hook(inReport);
    return true;
}

}  // namespace internal

namespace testing {

ContractReportHook SetContractReportHook(ContractReportHook inHook)
{
    std::lock_guard<std::mutex> lock(internal::ReportHookMutex());
    ContractReportHook previous = std::move(internal::ReportHook());
    internal::ReportHook() = std::move(inHook);
    return previous;
}

bool SetContractReportsThrow(bool inThrow)
{
    return internal::gContractReportsThrow.exchange(inThrow);
}

GuardedFailurePolicy SetGuardedFailurePolicy(GuardedFailurePolicy inPolicy)
{
    return internal::gGuardedFailurePolicy.exchange(inPolicy);
}

void FailNextSmallBlockAllocations(unsigned inCount)
{
    internal::gFailingSmallBlockAllocations.store(inCount);
}

LockHook SetLockHook(LockHook inHook)
{
    return threads::detail::gLockObserver.exchange(inHook);
}

GateWaitHook SetGateWaitHook(GateWaitHook inHook)
{
    return internal::gGateWaitHook.exchange(inHook);
}

std::size_t SmallBlockChunkBytes()
{
    return internal::SmallBlockChunkBytes();
}

std::uint32_t SetNextImmutableStringIdentity(std::uint32_t inNext)
{
    return internal::ExchangeNextImmutableStringIdentity(inNext);
}

ImmutableStringReleaseHook SetImmutableStringReleaseHook(ImmutableStringReleaseHook inHook)
{
    return internal::gImmutableStringReleaseHook.exchange(inHook);
}

}  // namespace testing
}  // namespace hesk
