// VornFoundation/TestHooks.h: hooks for tests of code built on VornFoundation.
//
// These change process-wide behaviour; they are meant for test programs only.
// Setting them while other threads use the foundation is safe (no data race);
// restore them at the end of the test.
#pragma once

#include <functional>

#include "VornFoundation/Export.h"

namespace Vorn {
namespace Testing {

// The next inCount calls of Allocator::Allocate return null. 0 cancels.
VORN_FOUNDATION_API void FailNextAllocations(unsigned inCount);

// Called with every (block, size) pair that Allocator::Dispose receives, before
// the block is freed. An empty function removes the observer.
using DisposeObserver = std::function<void(void* inBlock, unsigned inSize)>;
VORN_FOUNDATION_API void SetDisposeObserver(DisposeObserver inObserver);

// Every TimeStamp constructed from now on reads inMilliSeconds, until
// UseRealClock.
VORN_FOUNDATION_API void SetClock(double inMilliSeconds);
// While the clock is set, every TimeStamp constructed moves it on by
// inMilliSeconds once it has read it: time that passes only as the code looks
// at it, for a loop that sleeps until a moment on that clock. 0 (the default)
// holds the clock still; UseRealClock sets it back to 0.
VORN_FOUNDATION_API void SetClockStep(double inMilliSeconds);
VORN_FOUNDATION_API void UseRealClock();

}  // namespace Testing
}  // namespace Vorn
