#include "AllocationFaults.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "VornFoundation/Allocator.h"
#include "VornFoundation/TestHooks.h"
#include "hesk/TestHooks.h"
#include "hesk/config/ThrowError.h"
#include "hesk/utility/SmallBlockAllocator.h"

namespace FaultTest {

namespace {

constexpr int kNoFault = -1;

std::atomic<int> sArmed{kNoFault};
std::atomic<unsigned> sIndex{0};
std::atomic<unsigned> sSeen{0};
std::atomic<bool> sInjected{false};

// Counts one allocation of inAllocator; at the armed index it makes the
// allocator's own hook fail the allocation that follows at once.
void CountAllocation(Allocator inAllocator)
{
    if (sArmed.load() != static_cast<int>(inAllocator)) {
        return;
    }
    if (sSeen.fetch_add(1) + 1 != sIndex.load()) {
        return;
    }
    sInjected.store(true);
    if (inAllocator == Allocator::kSmallBlock) {
        hesk::testing::FailNextSmallBlockAllocations(1);
    } else {
        Vorn::Testing::FailNextAllocations(1);
    }
}

template <class Function>
Function NextDefinition(const char* inMangledName)
{
    void* symbol = dlsym(RTLD_NEXT, inMangledName);
    if (symbol == nullptr) {
        std::fprintf(stderr, "FaultInjectionTests: no definition of %s to pass calls on to\n",
                     inMangledName);
        std::abort();
    }
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

AllocationFault::AllocationFault(Allocator inAllocator, unsigned inIndex)
{
    sSeen.store(0);
    sInjected.store(false);
    sIndex.store(inIndex);
    sArmed.store(static_cast<int>(inAllocator));
}

AllocationFault::~AllocationFault()
{
    sArmed.store(kNoFault);
    // A failure set up but not taken must not hit whatever runs next.
    hesk::testing::FailNextSmallBlockAllocations(0);
    Vorn::Testing::FailNextAllocations(0);
}

bool AllocationFault::Injected() const
{
    return sInjected.load();
}

void AllocationFault::StopCounting()
{
    sArmed.store(kNoFault);
}

unsigned AllocationFault::Seen() const
{
    return sSeen.load();
}

Outcome RunCaught(const std::function<void()>& inOperation)
{
    Outcome outcome;
    try {
        inOperation();
    } catch (const std::bad_alloc& inError) {
        outcome.mThrewBadAlloc = true;
        outcome.mWhat = inError.what();
    } catch (const hesk::config::Error& inError) {
        outcome.mThrewContract = true;
        outcome.mWhat = inError.what();
    } catch (const std::exception& inError) {
        outcome.mThrewOther = true;
        outcome.mWhat = inError.what();
    } catch (...) {
        outcome.mThrewOther = true;
        outcome.mWhat = "unknown exception";
    }
    return outcome;
}

Outcome RunWithAllocationFailure(Allocator inAllocator, unsigned inIndex,
                                 const std::function<void()>& inOperation)
{
    bool injected = false;
    Outcome outcome;
    {
        AllocationFault fault(inAllocator, inIndex);
        outcome = RunCaught(inOperation);
        injected = fault.Injected();
    }
    outcome.mInjected = injected;
    return outcome;
}

namespace {
// Far more than any operation here allocates; reaching it means the walk
// never ends.
constexpr unsigned kWalkLimit = 500;
}  // namespace

unsigned ForEachAllocationFailure(const std::function<Outcome(unsigned inIndex)>& inCase)
{
    return ForEachFailingCall([&inCase](unsigned inIndex) { return inCase(inIndex).mInjected; });
}

unsigned ForEachFailingCall(const std::function<bool(unsigned inIndex)>& inCase)
{
    unsigned injected = 0;
    for (unsigned index = 1; index <= kWalkLimit; ++index) {
        if (!inCase(index) || ::testing::Test::HasFatalFailure()) {
            return injected;
        }
        ++injected;
    }
    ADD_FAILURE() << "the operation still reached a fault after " << kWalkLimit << " runs";
    return injected;
}

}  // namespace FaultTest

// The test program's own definitions of the two allocation functions: they
// count the call and pass it on to the library's definition, which the
// dynamic linker finds after this program's.
namespace hesk {
namespace utility {

void* SmallBlockAllocator::Allocate(unsigned inSize)
{
    using Function = void* (*)(unsigned);
    static const Function sNext =
        FaultTest::NextDefinition<Function>("_ZN4hesk7utility19SmallBlockAllocator8AllocateEj");
    FaultTest::CountAllocation(FaultTest::Allocator::kSmallBlock);
    return sNext(inSize);
}

}  // namespace utility
}  // namespace hesk

namespace Vorn {

void* Allocator::Allocate(unsigned inSize) noexcept
{
    using Function = void* (*)(unsigned);
    static const Function sNext =
        FaultTest::NextDefinition<Function>("_ZN4Vorn9Allocator8AllocateEj");
    FaultTest::CountAllocation(FaultTest::Allocator::kFoundation);
    return sNext(inSize);
}

}  // namespace Vorn
