// IdleCountdownTimer.cpp
#include "VornMessaging/IdleCountdownTimer.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "VornFoundation/TimeStamp.h"
#include "VornMessaging/IdleMessages.h"
#include "VornMessaging/PredefinedStations.h"
#include "VornMessaging/StationRegistry.h"
#include "VornMessaging/StationUtils.h"

namespace Vorn {

namespace {

// The millisecond clock truncated toward zero to 64 bits, which no program
// outlives: a deadline up to 2^32 - 1 ms away is compared as it is, with no
// wrap to mistake for its passing.
std::int64_t ClockValue()
{
    return static_cast<std::int64_t>(TimeStamp().GetMilliSeconds());
}

// The firings in progress on this thread, innermost first. A listener of a
// timer's station may destroy the timer while it handles the timer's message;
// the destructor marks the timer's frames, so that the end of the firing does
// not write into the destroyed object. Firings nest when such a listener
// broadcasts an idle notification itself.
struct FiringFrame {
    const IdleCountdownTimer* mTimer;
    bool mTimerDestroyed;
    FiringFrame* mOuter;
};

thread_local FiringFrame* sInnermostFiring = nullptr;

// The armed timers, linked through their own members: arming allocates
// nothing. Main thread only, like the timers.
IdleCountdownTimer* sFirstArmed = nullptr;

// Ends a firing on every way out of the broadcast, an exception included: a
// timer whose broadcast failed must still be able to fire after its next
// arming.
class FiringScope {
public:
    FiringScope(const IdleCountdownTimer* inTimer, bool& ioFiring)
        : mFrame{inTimer, false, sInnermostFiring}, mFiring(&ioFiring)
    {
        sInnermostFiring = &mFrame;
        *mFiring = true;
    }
    FiringScope(const FiringScope&) = delete;
    FiringScope& operator=(const FiringScope&) = delete;
    ~FiringScope()
    {
        sInnermostFiring = mFrame.mOuter;
        if (!mFrame.mTimerDestroyed) {
            *mFiring = false;
        }
    }

private:
    FiringFrame mFrame;
    bool* mFiring;
};

void MarkFiringsOfDestroyedTimer(const IdleCountdownTimer* inTimer)
{
    for (FiringFrame* frame = sInnermostFiring; frame != nullptr; frame = frame->mOuter) {
        if (frame->mTimer == inTimer) {
            frame->mTimerDestroyed = true;
        }
    }
}

}  // namespace

IdleCountdownTimer::IdleCountdownTimer()
    : Listener(),
      mStationID(),
      mArmed(false),
      mDuration(0),
      mDeadline(0),
      mCookie(0),
      mFiring(false)
{
    mStationID = StationRegistry::RegisterUniqueStation();
}

IdleCountdownTimer::~IdleCountdownTimer()
{
    MarkFiringsOfDestroyedTimer(this);
    if (mArmed) {
        mArmed = false;
        LeaveArmed();
        StationUtils::RemoveListener(kStation_Idle, this);
    }
    // While the timer's own broadcast retains the station, the disposal waits
    // for the end of that broadcast.
    StationRegistry::DisposeStation(mStationID);
}

void IdleCountdownTimer::ArmTimer()
{
    mDeadline = ClockValue() + mDuration;
    if (!mArmed) {
        // Set first: before Initialize there is no idle station to attach to, and
        // the timer then stays armed without being attached.
        mArmed = true;
        try {
            StationUtils::AddListener(kStation_Idle, this);
            JoinArmed();
        } catch (...) {
            // Not attached: an armed timer would only ever move its deadline.
            mArmed = false;
            throw;
        }
    }
}

void IdleCountdownTimer::SetDuration(unsigned int inMilliSeconds)
{
    mDuration = inMilliSeconds;
}

void IdleCountdownTimer::SetCookie(unsigned int inCookie)
{
    mCookie = inCookie;
}

hesk::utility::ImmutableString IdleCountdownTimer::GetStationID() const
{
    return mStationID;
}

std::optional<unsigned int> IdleCountdownTimer::MilliSecondsToEarliestDeadline()
{
    if (sFirstArmed == nullptr) {
        return std::nullopt;
    }
    const std::int64_t now = ClockValue();
    // A deadline is at most the longest duration away, unless a clock set by
    // a test went back.
    std::int64_t earliest = std::numeric_limits<unsigned int>::max();
    for (const IdleCountdownTimer* timer = sFirstArmed; timer != nullptr;
         timer = timer->mNextArmed) {
        earliest = std::min(earliest, std::max<std::int64_t>(timer->mDeadline - now, 0));
    }
    return static_cast<unsigned int>(earliest);
}

void IdleCountdownTimer::JoinArmed()
{
    mPreviousArmed = nullptr;
    mNextArmed = sFirstArmed;
    if (sFirstArmed != nullptr) {
        sFirstArmed->mPreviousArmed = this;
    }
    sFirstArmed = this;
}

void IdleCountdownTimer::LeaveArmed()
{
    if (mPreviousArmed != nullptr) {
        mPreviousArmed->mNextArmed = mNextArmed;
    } else if (sFirstArmed == this) {
        sFirstArmed = mNextArmed;
    }
    if (mNextArmed != nullptr) {
        mNextArmed->mPreviousArmed = mPreviousArmed;
    }
    mPreviousArmed = nullptr;
    mNextArmed = nullptr;
}

void IdleCountdownTimer::ListenToMessage(const Message& inMessage)
{
    if (inMessage.GetMessageID() != MessageImpl<ApplicationIdleMessage>::GetClassMessageID()) {
        return;
    }
    if (!mArmed) {
        return;
    }
    if (ClockValue() < mDeadline) {
        return;
    }
    if (mFiring) {
        return;
    }

    FiringScope firing(this, mFiring);
    StationUtils::RemoveListener(kStation_Idle, this);
    mArmed = false;
    LeaveArmed();

    // Local copies: a listener that destroys the timer must not take the
    // identifier away from under the broadcast that is still using it.
    const hesk::utility::ImmutableString stationID(mStationID);
    const IdleCountdownTimerMessage message(mCookie);
    StationUtils::BroadcastMessage(stationID, message);
    // Nothing of this timer may be touched past this point: a listener of its
    // station may have destroyed it.
}

}  // namespace Vorn
