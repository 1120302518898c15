// hesk/TestHooks.h: hooks for tests of code built on hesk.
//
// These change process-wide behaviour; they are meant for test programs only.
// Setting a hook while other threads run code of the runtime is safe (no data
// race), but a thread may still be inside the previous hook when the setter
// returns. Restore them at the end of the test (each setter returns the
// previous value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "hesk/Export.h"

namespace hesk {
namespace testing {

struct ContractReport {
    std::string mCondition;
    std::string mFunction;
    std::string mSourcePath;
    int mLine;
};

// Receives every contract report in place of the line on standard error.
// An empty function restores the default.
using ContractReportHook = std::function<void(const ContractReport&)>;
HESK_API ContractReportHook SetContractReportHook(ContractReportHook inHook);

// True: a contract report throws hesk::config::Error after the hook has seen
// it. False (the default): the report returns and the operation goes on.
HESK_API bool SetContractReportsThrow(bool inThrow);

// What ErrorManager::RunGuarded does with an exception that leaves the
// guarded function.
enum class GuardedFailurePolicy {
    kContainAndReport,  // the default: hand it to the failure handler, return
    kPass,              // let it leave RunGuarded
};
HESK_API GuardedFailurePolicy SetGuardedFailurePolicy(GuardedFailurePolicy inPolicy);

// The next inCount calls of SmallBlockAllocator::Allocate throw std::bad_alloc.
// 0 cancels what is left.
HESK_API void FailNextSmallBlockAllocations(unsigned inCount);

// Bytes that the small-block allocator holds from the system for its small
// blocks (whole chunks, whether their blocks are in use or free); 0 in builds
// where it hands every block to malloc.
HESK_API std::size_t SmallBlockChunkBytes();

// Called on every RecursiveMutex::Lock with the mutex and the label, on the
// locking thread, before it blocks. Null removes the hook.
using LockHook = void (*)(const void* inMutex, const char* inLabel);
HESK_API LockHook SetLockHook(LockHook inHook);

// Called on the waiting thread when Gate::PassThrough finds the gate closed
// and is about to wait, with the gate. Lets a test know for certain that a
// thread is blocked at a gate. It runs under the gate's own lock, so an Open
// that follows it always releases that thread; it must not call the gate.
// Null removes the hook.
using GateWaitHook = void (*)(const void* inGate);
HESK_API GateWaitHook SetGateWaitHook(GateWaitHook inHook);

// Sets the value that the next new interned text of ImmutableString takes as
// its identity (the counter moves on from there, skipping 0), and returns the
// counter's previous value. Lets a test reach the wrap of the 32-bit counter
// at once. Move it forward, or past the wrap: until the counter has wrapped
// once, its values are taken to be unused.
HESK_API std::uint32_t SetNextImmutableStringIdentity(std::uint32_t inNext);

// Called on the releasing thread with the text of an interned entry whose
// last string is being destroyed, after its count has fallen to 0 and before
// the intern table forgets it; the hook may make strings, also of that text.
// Null removes the hook.
using ImmutableStringReleaseHook = void (*)(const char* inText);
HESK_API ImmutableStringReleaseHook
SetImmutableStringReleaseHook(ImmutableStringReleaseHook inHook);

}  // namespace testing
}  // namespace hesk
