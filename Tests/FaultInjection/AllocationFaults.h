// AllocationFaults: makes exactly the n-th allocation of an allocator fail.
//
// The test hooks of the two allocators fail the next n allocations, counted
// from the moment they are set. To reach the second, third, ... allocation of
// an operation, this test program counts every call of
// hesk::utility::SmallBlockAllocator::Allocate and Vorn::Allocator::Allocate
// (its own definitions take the calls and pass them on to the libraries'), and
// sets the hook at the one call that is to fail, so the failure itself comes
// from the allocator's own failure path.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace FaultTest {

enum class Allocator {
    kSmallBlock,  // throws std::bad_alloc
    kFoundation,  // Vorn::Allocator, returns null
};

// While it lives, the inIndex-th allocation (from 1) of inAllocator, on any
// thread, fails. Only one may live at a time.
class AllocationFault {
public:
    AllocationFault(Allocator inAllocator, unsigned inIndex);
    ~AllocationFault();
    AllocationFault(const AllocationFault&) = delete;
    AllocationFault& operator=(const AllocationFault&) = delete;

    // True once the failing allocation has been handed out.
    bool Injected() const;
    // Allocations of the allocator counted so far.
    unsigned Seen() const;

    // Stops the count, so that nothing after this point can fail; for an
    // operation that ends by waiting for other threads, called where it starts
    // to wait.
    static void StopCounting();
};

// How an operation ended.
struct Outcome {
    bool mInjected = false;  // the armed fault happened
    bool mThrewBadAlloc = false;
    bool mThrewContract = false;  // hesk::config::Error, a throwing contract report
    bool mThrewOther = false;     // any other exception
    std::string mWhat;

    bool Threw() const { return mThrewBadAlloc || mThrewContract || mThrewOther; }
};

// Runs inOperation with the exception it raises caught and classified.
Outcome RunCaught(const std::function<void()>& inOperation);

// Runs inOperation with the inIndex-th allocation of inAllocator failing.
Outcome RunWithAllocationFailure(Allocator inAllocator, unsigned inIndex,
                                 const std::function<void()>& inOperation);

// Drives inCase(index) for index 1, 2, ... until a run no longer reaches the
// failing allocation (the operation then made fewer allocations than the
// index). inCase builds its own fresh state, runs the operation through
// RunWithAllocationFailure and checks the result; it returns the Outcome.
// Returns the number of runs in which the failure was injected.
unsigned ForEachAllocationFailure(const std::function<Outcome(unsigned inIndex)>& inCase);

// The same walk for faults that are not allocations: inCase(index) arms the
// index-th call-out to fail and returns whether it was reached.
unsigned ForEachFailingCall(const std::function<bool(unsigned inIndex)>& inCase);

}  // namespace FaultTest
