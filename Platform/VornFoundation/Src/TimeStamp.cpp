#include "VornFoundation/TimeStamp.h"

#include <chrono>

#include "Hooks.h"

namespace Vorn {

TimeStamp::TimeStamp()
{
    if (Internal::gClockIsSet.load(std::memory_order_acquire)) {
        mMilliSeconds = Internal::gClockValue.load(std::memory_order_relaxed);
        return;
    }
    const auto sinceOrigin = std::chrono::steady_clock::now().time_since_epoch();
    mMilliSeconds = std::chrono::duration<double, std::milli>(sinceOrigin).count();
}

}  // namespace Vorn
