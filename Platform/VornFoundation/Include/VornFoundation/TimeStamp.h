// VornFoundation/TimeStamp.h: time stamps in milliseconds.
//
// A TimeStamp reads a monotonic clock when it is constructed. The origin is
// arbitrary (it is not the calendar); only differences mean something.
//
// Threads: any thread.
#pragma once

#include "VornFoundation/Export.h"

namespace Vorn {

class VORN_FOUNDATION_API TimeStamp {
public:
    TimeStamp();
    double GetMilliSeconds() const { return mMilliSeconds; }

private:
    double mMilliSeconds;
};

}  // namespace Vorn
