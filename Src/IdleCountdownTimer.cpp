// IdleCountdownTimer.cpp
#include "VornMessaging/IdleCountdownTimer.h"

#include <algorithm>
#include <cstdint>

#include "VornFoundation/TimeStamp.h"
#include "VornMessaging/IdleMessages.h"
#include "VornMessaging/PredefinedStations.h"
#include "VornMessaging/StationRegistry.h"
#include "VornMessaging/StationUtils.h"

namespace Vorn {

namespace {

// All timer arithmetic is on the low 32 bits of the millisecond clock, so the
// deadline and the clock wrap together every 2^32 ms.
unsigned int ClockValue()
{
    const double milliSeconds = TimeStamp().GetMilliSeconds();
    // Truncated toward zero to 64 bits, then reduced to the low 32.
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(milliSeconds));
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
    const unsigned int now = ClockValue();
    unsigned int earliest = ~0U;
    for (const IdleCountdownTimer* timer = sFirstArmed; timer != nullptr;
         timer = timer->mNextArmed) {
        // Modulo 2^32, as the firing test compares.
        const std::int32_t left = static_cast<std::int32_t>(timer->mDeadline - now);
        earliest = std::min(earliest, left <= 0 ? 0U : static_cast<unsigned int>(left));
    }
    return earliest;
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
    // Compared modulo 2^32, so that the wrap of the clock neither fires the
    // timer early nor holds it back: the deadline has come when the clock is
    // at most 2^31 - 1 ms past it, which for durations below 2^31 ms is exactly
    // when at least the duration has passed since the arming.
    if (static_cast<std::int32_t>(ClockValue() - mDeadline) < 0) {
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
