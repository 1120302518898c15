#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "VornMessaging/Diagnostics.h"

namespace Vorn {
namespace Diagnostics {
namespace {

// Every drop counter, with what it is and what usually causes it; Problems
// names them in this order.
struct DropKind {
    std::uint64_t Counters::*mCount;
    const char* mWhat;
};

constexpr DropKind kDropKinds[] = {
    {&Counters::mBroadcastsOffMainThread,
     "broadcasts off the main thread (BroadcastMessage on another thread delivers nothing; post "
     "instead, with BroadcastOrPost)"},
    {&Counters::mBroadcastsNotBroadcasting,
     "broadcasts on a stopped broadcaster or station (StopBroadcasting without "
     "StartBroadcasting)"},
    {&Counters::mStationNotRegistered,
     "actions on a station identifier that no station is registered under (register the station "
     "first; check the identifier's spelling)"},
    {&Counters::mPostedWhileStopped,
     "posts and main-thread calls while the library was stopped (before Initialize or after the "
     "final Terminate)"},
    {&Counters::mQueuedCallsDropped,
     "queued calls destroyed unrun (a final Terminate off the main thread, or one that failed)"},
    {&Counters::mListenerFailures,
     "listener failures contained (a listener threw; the guarded call reported it)"},
};

}  // namespace

std::string Problems()
{
    return Problems(GetCounters());
}

std::string Problems(const Counters& inCounters)
{
    std::string line;
    for (const DropKind& kind : kDropKinds) {
        const std::uint64_t count = inCounters.*kind.mCount;
        if (count == 0) {
            continue;
        }
        // Not std::to_string: its digit table is a unique symbol of the
        // library, with which the library can no longer be unloaded.
        char number[24];
        std::snprintf(number, sizeof number, "%" PRIu64 " ", count);
        line += line.empty() ? "VornMessaging dropped: " : "; ";
        line += number;
        line += kind.mWhat;
    }
    return line;
}

}  // namespace Diagnostics
}  // namespace Vorn
