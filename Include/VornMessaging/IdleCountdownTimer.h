// VornMessaging/IdleCountdownTimer.h: acting at the first idle moment after a
// delay.
//
//   IdleCountdownTimer   once armed, the first ApplicationIdleMessage on
//                        kStation_Idle that arrives when the duration has
//                        passed makes it broadcast one
//                        IdleCountdownTimerMessage (with its cookie) on its own
//                        station, GetStationID(); then it disarms itself.
//
// It has no clock of its own: it looks at the time only when an idle
// notification arrives. It fires at most once per arming; a listener of its
// station may arm it again from its handler.
//
// Threads: the main thread only (it has no lock).
#pragma once

#include <cstdint>
#include <optional>

#include "VornMessaging/Export.h"
#include "VornMessaging/Listener.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

// The class is visible for its type information alone (needed by hosts that
// downcast to it, derive from it or build with run-time type checks); of its
// members only those marked VORN_MESSAGING_API are exported.
class VORN_MESSAGING_API IdleCountdownTimer : public Listener {
public:
    // Registers the timer's own station under a new unique identifier.
    VORN_MESSAGING_API IdleCountdownTimer();
    IdleCountdownTimer(const IdleCountdownTimer&) = delete;
    IdleCountdownTimer& operator=(const IdleCountdownTimer&) = delete;
    // Detaches from kStation_Idle and disposes of the timer's station.
    VORN_MESSAGING_API ~IdleCountdownTimer() override;

    // Starts, or restarts, the countdown of the current duration and attaches
    // the timer to kStation_Idle (once).
    VORN_MESSAGING_API void ArmTimer();
    // Milliseconds, any value up to 2^32 - 1 (49.7 days); takes effect at the
    // next ArmTimer.
    VORN_MESSAGING_API void SetDuration(unsigned int inMilliSeconds);
    // Carried by the next message.
    VORN_MESSAGING_API void SetCookie(unsigned int inCookie);
    VORN_MESSAGING_API hesk::utility::ImmutableString GetStationID() const;

    // Milliseconds until the earliest deadline of the timers armed now (0 when
    // one has passed), or nothing when none is armed. An event loop that tells
    // kStation_Idle of its idle moments uses it to wake up when a timer can
    // fire, instead of polling while it stays idle.
    // Threads: the main thread only.
    VORN_MESSAGING_API static std::optional<unsigned int> MilliSecondsToEarliestDeadline();

    // Reached through Listener::ProcessMessage when kStation_Idle delivers.
    __attribute__((visibility("hidden"))) void ListenToMessage(const Message& inMessage) override;

private:
    void JoinArmed();
    void LeaveArmed();

    hesk::utility::ImmutableString mStationID;
    // The armed timers of the process, for MilliSecondsToEarliestDeadline.
    IdleCountdownTimer* mPreviousArmed = nullptr;
    IdleCountdownTimer* mNextArmed = nullptr;
    bool mArmed;
    unsigned int mDuration;
    // On the 64-bit millisecond clock: the deadline of any duration is
    // compared without a wrap.
    std::int64_t mDeadline;
    unsigned int mCookie;
    bool mFiring;
};

}  // namespace Vorn
