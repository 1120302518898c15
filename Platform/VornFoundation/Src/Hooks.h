// Hooks.h: where the foundation reads the test hooks of VornFoundation/TestHooks.h.
#pragma once

#include <atomic>

#include "VornFoundation/TestHooks.h"

namespace Vorn {
namespace Internal {

extern std::atomic<unsigned> gFailingAllocations;
extern std::atomic<bool> gHasDisposeObserver;
void CallDisposeObserver(void* inBlock, unsigned inSize);

extern std::atomic<bool> gClockIsSet;
extern std::atomic<double> gClockValue;
extern std::atomic<double> gClockStep;

}  // namespace Internal
}  // namespace Vorn
