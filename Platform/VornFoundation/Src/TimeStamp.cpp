#include "VornFoundation/TimeStamp.h"

#include <chrono>

#include "Hooks.h"

namespace Vorn {

TimeStamp::TimeStamp()
{
    if (Internal::gClockIsSet.load(std::memory_order_acquire)) {
        const double step = Internal::gClockStep.load(std::memory_order_relaxed);
        double value = Internal::gClockValue.load(std::memory_order_relaxed);
        // Each reader moves the clock on from the value it read, so that no
        // two concurrent readers see the same moment of a stepping clock.
        while (step != 0.0 && !Internal::gClockValue.compare_exchange_weak(
                                  value, value + step, std::memory_order_relaxed)) {
        }
        mMilliSeconds = value;
        return;
    }
    const auto sinceOrigin = std::chrono::steady_clock::now().time_since_epoch();
    mMilliSeconds = std::chrono::duration<double, std::milli>(sinceOrigin).count();
}

}  // namespace Vorn
