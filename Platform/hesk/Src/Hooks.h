// Hooks.h: where the runtime reads the test hooks of hesk/TestHooks.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hesk/TestHooks.h"

namespace hesk {
namespace internal {

extern std::atomic<testing::GateWaitHook> gGateWaitHook;
extern std::atomic<unsigned> gFailingSmallBlockAllocations;
extern std::atomic<bool> gContractReportsThrow;
extern std::atomic<testing::GuardedFailurePolicy> gGuardedFailurePolicy;
extern std::atomic<testing::ImmutableStringReleaseHook> gImmutableStringReleaseHook;

// Bytes of the chunks that the small-block allocator holds from the system.
std::size_t SmallBlockChunkBytes();

// Sets the interning's identity counter; returns its previous value.
std::uint32_t ExchangeNextImmutableStringIdentity(std::uint32_t inNext);

// Hands the report to the installed hook; false when there is none.
bool CallContractReportHook(const testing::ContractReport& inReport);

// True if this allocation is one that a test asked to fail.
inline bool ShouldFailSmallBlockAllocation()
{
    if (gFailingSmallBlockAllocations.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    unsigned count = gFailingSmallBlockAllocations.load(std::memory_order_relaxed);
    while (count != 0) {
        if (gFailingSmallBlockAllocations.compare_exchange_weak(count, count - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace internal
}  // namespace hesk
