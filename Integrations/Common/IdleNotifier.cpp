#include "IdleNotifier.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "VornFoundation/TimeStamp.h"
#include "VornMessaging/IdleCountdownTimer.h"
#include "VornMessaging/IdleMessages.h"
#include "VornMessaging/PredefinedStations.h"
#include "VornMessaging/StationUtils.h"
#include "hesk/config/ErrorManager.h"
#include "hesk/threads/MainThread.h"

namespace Vorn {
namespace IntegrationDetail {

namespace {

double Now()
{
    return TimeStamp().GetMilliSeconds();
}

int BroadcastIdle()
{
    StationUtils::BroadcastMessage(kStation_Idle, ApplicationIdleMessage());
    return 0;
}

std::chrono::milliseconds AtLeastOneMilliSecond(std::chrono::milliseconds inInterval)
{
    return std::max(inInterval, std::chrono::milliseconds(1));
}

}  // namespace

IdleNotifier::IdleNotifier(std::chrono::milliseconds inInterval,
                           boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> inAdaptor)
    : mInterval(AtLeastOneMilliSecond(inInterval)), mAdaptor(std::move(inAdaptor))
{
}

void IdleNotifier::SetInterval(std::chrono::milliseconds inInterval)
{
    mInterval = AtLeastOneMilliSecond(inInterval);
}

std::optional<std::chrono::milliseconds> IdleNotifier::AtIdleMoment(
    const std::function<bool()>& inLoopHasWork)
{
    if (!hesk::threads::CurrentThreadIsMainThread()) {
        return std::nullopt;
    }
    // Calls waiting in the queue wake the loop at once: it is not idle, and
    // the next idle moment comes after they have run.
    if (mAdaptor && mAdaptor->QueuedCallCount() != 0) {
        return std::nullopt;
    }
    const double now = Now();
    const double elapsed = now - mLastBroadcast;
    // A clock that went back (only a test clock does) starts a new interval.
    const bool due =
        !mHasBroadcast || elapsed < 0 || elapsed >= static_cast<double>(mInterval.count());
    if (due && inLoopHasWork && inLoopHasWork()) {
        // The loop runs its work at once and comes back to its idle moment.
        return std::nullopt;
    }
    if (!due) {
        // This idle moment is held back by the rate, not lost: the loop, idle
        // again after a wake-up inside the interval, must look again when the
        // interval is over, or it would sleep through it and the listeners
        // would hear nothing until something else woke it.
        return LeftOfInterval(now);
    }
    // Recorded before the broadcast: a listener that runs a nested loop
    // reaches this notifier again, and must find the interval begun.
    mHasBroadcast = true;
    mLastBroadcast = now;
    // Each listener is guarded by the broadcast itself; this guard keeps
    // whatever else fails (an allocation) out of the loop's frames.
    hesk::config::ErrorManager::Get(false)->RunGuarded(&BroadcastIdle);
    return NextLook(Now());
}

std::chrono::milliseconds IdleNotifier::LeftOfInterval(double inNow) const
{
    const double interval = static_cast<double>(mInterval.count());
    const double elapsed = inNow - mLastBroadcast;
    const double left = elapsed < 0 ? interval : std::clamp(interval - elapsed, 0.0, interval);
    // Rounded up, so that the loop does not wake a fraction of a millisecond
    // early and find the interval not yet over.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(left)));
}

std::optional<std::chrono::milliseconds> IdleNotifier::NextLook(double inNow) const
{
    // Asked after the broadcast: a timer that fired has disarmed, and one
    // armed by a listener has joined. Without an armed timer nothing needs
    // the loop before it wakes for its own reasons; a listener of its own
    // heard this idle moment, and hears the next one after that wake-up.
    const std::optional<unsigned int> deadline =
        IdleCountdownTimer::MilliSecondsToEarliestDeadline();
    if (!deadline) {
        return std::nullopt;
    }
    // Never before the rate allows.
    return std::max(LeftOfInterval(inNow), std::chrono::milliseconds(*deadline));
}

}  // namespace IntegrationDetail
}  // namespace Vorn
