// Integrations/Common/IdleNotifier.h: what the event-loop integrations share
// to tell kStation_Idle that the application is idle.
//
//   IdleNotifier   told by an integration each time its loop is about to
//                  block with nothing to run, it broadcasts
//                  ApplicationIdleMessage on kStation_Idle, at most once per
//                  interval, and says when the loop should look again.
//
// Each integration library compiles its own copy; nothing here is exported.
//
// Threads: the loop's thread, which is the main thread; a notifier told of an
// idle moment on any other thread broadcasts nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/shared_ptr.hpp>

namespace hesk {
namespace threads {
class AsyncEventLoopAdaptor;
}
}  // namespace hesk

namespace Vorn {
namespace IntegrationDetail {

class IdleNotifier {
public:
    // inInterval below 1 ms is taken as 1 ms, so that a loop kept awake for
    // the listeners of kStation_Idle never spins. inAdaptor may be null.
    IdleNotifier(std::chrono::milliseconds inInterval,
                 boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> inAdaptor);

    // The loop is about to block with nothing of its own to run. Broadcasts
    // ApplicationIdleMessage on kStation_Idle, inside the error manager's
    // guarded call, when nothing waits in the main thread's queue and the
    // interval has passed since the last broadcast (the first idle moment
    // always broadcasts).
    //
    // Returns how long the loop may sleep before it should call again:
    // - after an idle moment that the interval held back (the loop woke and
    //   went idle again within it), what is left of the interval, so that the
    //   listeners hear that idle moment once the interval is over;
    // - after a broadcast, while an IdleCountdownTimer is armed: a timer looks
    //   at the time only when it is told of an idle moment, so a loop that
    //   stays idle must tell it again once its deadline has come (and not
    //   before the interval allows).
    // Nothing after a broadcast with no timer armed: the loop then sleeps
    // until it wakes for its own reasons, and other listeners of kStation_Idle
    // hear the next idle moment after that.
    //
    // inLoopHasWork, when given, is asked only when a broadcast is due (it
    // may be dear): true means the loop is not idle after all, and nothing is
    // broadcast.
    //
    // During delivery: a listener may destroy the integration that owns this
    // notifier; the integration must keep the notifier alive across the call.
    std::optional<std::chrono::milliseconds> AtIdleMoment(
        const std::function<bool()>& inLoopHasWork = {});

    // Takes effect from the next idle moment; the interval in progress is
    // measured against the new length.
    void SetInterval(std::chrono::milliseconds inInterval);
    std::chrono::milliseconds Interval() const { return mInterval; }

private:
    std::optional<std::chrono::milliseconds> NextLook(double inNow) const;
    std::chrono::milliseconds LeftOfInterval(double inNow) const;

    std::chrono::milliseconds mInterval;
    const boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> mAdaptor;
    bool mHasBroadcast = false;
    // On the library's millisecond clock (TimeStamp), which tests can set.
    double mLastBroadcast = 0;
};

}  // namespace IntegrationDetail
}  // namespace Vorn
