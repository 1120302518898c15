// The idle countdown timer, driven by a clock that the tests set.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Support/MainThreadScope.h"
#include "VornFoundation/TestHooks.h"
#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace IdleCountdownTimerTest {

using hesk::utility::ImmutableString;

// The first clock value that no longer fits in 32 bits. The cases below write times as offsets
// from it, so kTwoToThe32 + 989 is a moment whose 32-bit clock value is 989.
constexpr double kTwoToThe32 = 4294967296.0;
// Far enough below the wrap that even a countdown of 2^31 ms begun here ends before it: 1000000 +
// 2147483648 is less than 4294967296.
constexpr double kStart = 1000000.0;

// Hears the messages of a timer's station and keeps their cookies.
class TimerMessageRecorder : public Vorn::Listener {
public:
    using Reaction = std::function<void()>;

    // The ID is compared before the cast, because the static_cast itself checks nothing. The
    // cookie is stored before the reaction runs, so a reaction can tell from mCookies.size() which
    // firing it is in, and a firing whose reaction throws is still counted.
    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        if (inMessage.GetMessageID() ==
            Vorn::MessageImpl<Vorn::IdleCountdownTimerMessage>::GetClassMessageID()) {
            mCookies.push_back(
                static_cast<const Vorn::IdleCountdownTimerMessage&>(inMessage).GetCookie());
            if (mReaction) {
                mReaction();
            }
        } else {
            ++mOtherMessages;
        }
    }

    std::vector<unsigned int> mCookies;
    int mOtherMessages = 0;
    // Runs inside the timer's own broadcast, which lets a test arm, destroy or throw in the middle
    // of a firing. Empty means that the message is only recorded.
    Reaction mReaction;
};

// Sets the clock for the length of a test and restores the real one.
class ClockScope {
public:
    ClockScope() { Vorn::Testing::SetClock(kStart); }
    // A copy would put the real clock back when it is destroyed, while the test still relies on
    // the set one.
    ClockScope(const ClockScope&) = delete;
    ClockScope& operator=(const ClockScope&) = delete;
    ~ClockScope() { Vorn::Testing::UseRealClock(); }
};

void SetClock(double inMilliSeconds)
{
    Vorn::Testing::SetClock(inMilliSeconds);
}

void BroadcastIdle()
{
    Vorn::StationUtils::BroadcastMessage(Vorn::kStation_Idle, Vorn::ApplicationIdleMessage());
}

// Gives false as well when the idle station cannot be found, so a false result alone does not tell
// a detached timer from a missing station.
bool IsAttachedToIdle(Vorn::IdleCountdownTimer& inTimer)
{
    Vorn::Station* idle = Vorn::StationRegistry::FindStation(Vorn::kStation_Idle);
    return idle != nullptr && idle->HasListener(&inTimer);
}

// The member order matters. The timer is built last and destroyed first, so the recorder, the
// library and the set clock all outlive it. The constructor body runs after all four exist and can
// already ask the timer for its station.
class IdleCountdownTimers : public ::testing::Test {
protected:
    IdleCountdownTimers() { Vorn::StationUtils::AddListener(mTimer.GetStationID(), &mRecorder); }

    ClockScope mClock;
    VornTest::LibraryScope mLibrary;
    TimerMessageRecorder mRecorder;
    Vorn::IdleCountdownTimer mTimer;
};

// Arms at mArmAt with mDuration; idle notifications at each of mSilentAt do
// nothing, the one at mFiresAt fires.
struct CountdownCase {
    const char* mName;
    double mArmAt;
    unsigned int mDuration;
    // Times in ascending order, all before the deadline; the test also checks the milliseconds
    // left at each of them.
    std::vector<double> mSilentAt;
    // The deadline itself or any later moment: a timer fires at an idle notification, not by the
    // passing of time alone.
    double mFiresAt;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CountdownCase. Without it a failure would print the bytes of the struct.
void PrintTo(const CountdownCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

// Uses WithParamInterface rather than TestWithParam, since the fixture already derives from
// ::testing::Test and a second Test base would be ambiguous.
class IdleCountdownTimerCountdowns : public IdleCountdownTimers,
                                     public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(IdleCountdownTimerCountdowns, FireOnceAtTheFirstIdleNotificationFromTheDeadline)
{
    const CountdownCase& countdown = GetParam();
    // The clock is set before arming because the deadline counts from the clock value at the
    // moment of arming.
    SetClock(countdown.mArmAt);
    mTimer.SetDuration(countdown.mDuration);
    mTimer.ArmTimer();
    mTimer.SetCookie(7);  // read at the firing, not at the arming
    EXPECT_TRUE(IsAttachedToIdle(mTimer));

    // What an event loop reads to know when to wake: the milliseconds left on
    // the 32-bit clock, across its wrap.
    const auto clockValue = [](double inMilliSeconds) {
        // Goes through a 64-bit integer because converting a double beyond the 32-bit range
        // straight to uint32_t is undefined. The second cast reduces modulo 2^32, so 4294967296 +
        // 989 becomes 989.
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(inMilliSeconds));
    };
    // The unsigned sum may wrap, and is meant to. Armed at 2^32 - 10 for 1000 ms, the deadline is
    // 990; at clock value 989 the subtraction below gives 1, and at 2^32 - 10 it gives the full
    // 1000.
    const std::uint32_t deadline = clockValue(countdown.mArmAt) + countdown.mDuration;
    for (double silentAt : countdown.mSilentAt) {
        SetClock(silentAt);
        EXPECT_EQ(Vorn::IdleCountdownTimer::MilliSecondsToEarliestDeadline(),
                  static_cast<unsigned int>(deadline - clockValue(silentAt)))
            << "at " << silentAt;
        BroadcastIdle();
        EXPECT_TRUE(mRecorder.mCookies.empty()) << "fired at " << silentAt;
    }

    SetClock(countdown.mFiresAt);
    // A deadline that has passed must read as 0, not as a wrapped difference. In the case that is
    // 3000000000 ms late, plain 32-bit subtraction would give 1294967296 and an event loop would
    // sleep on.
    EXPECT_EQ(Vorn::IdleCountdownTimer::MilliSecondsToEarliestDeadline(), 0U);
    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies, std::vector<unsigned int>{7});
    EXPECT_FALSE(IsAttachedToIdle(mTimer));
    // With no timer armed there is no deadline at all, which is distinct from 0, a deadline that
    // is due now.
    EXPECT_EQ(Vorn::IdleCountdownTimer::MilliSecondsToEarliestDeadline(), std::nullopt);

    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies.size(), 1u) << "a timer fires once per arming";
}

// Each case puts its last silent moment close before the deadline to catch an early firing. For
// the longest duration, clock value 2^32 - 2000 plus 2^32 - 1 gives 2 * 2^32 - 2001, and the last
// silent moment is 1 ms earlier. For 2^31 ms, a signed 32-bit difference would be negative at the
// arming itself, so kStart is among the silent moments.
INSTANTIATE_TEST_SUITE_P(
    , IdleCountdownTimerCountdowns,
    ::testing::Values(
        CountdownCase{"DurationZero", kStart, 0, {}, kStart},
        CountdownCase{
            "DurationOneSecond", kStart, 1000, {kStart, kStart + 500, kStart + 999}, kStart + 1000},
        // The clock value is truncated: armed at 999.6 the deadline is 1000.
        CountdownCase{"FractionalClockIsTruncated", 999.6, 1, {999.9}, 1000.2},
        // Around the wrap of the 32-bit clock the timer still waits its
        // duration, and no longer.
        CountdownCase{"DeadlinePastTheWrapOfTheClock",
                      kTwoToThe32 - 10,
                      1000,
                      {kTwoToThe32 - 10, kTwoToThe32 - 1, kTwoToThe32, kTwoToThe32 + 989},
                      kTwoToThe32 + 990},
        CountdownCase{"DeadlineJustBeforeTheWrapOfTheClock",
                      kTwoToThe32 - 10,
                      5,
                      {kTwoToThe32 - 10, kTwoToThe32 - 6},
                      kTwoToThe32 - 5},
        // The first idle moment after the deadline comes after the wrap.
        CountdownCase{"FirstIdleMomentAfterTheWrapOfTheClock",
                      kTwoToThe32 - 10,
                      5,
                      {kTwoToThe32 - 6},
                      kTwoToThe32 + 1},
        CountdownCase{"ArmedJustAfterTheWrapOfTheClock",
                      kTwoToThe32 + 3,
                      1000,
                      {kTwoToThe32 + 3, kTwoToThe32 + 1002},
                      kTwoToThe32 + 1003},
        CountdownCase{"DurationOfTwoToThe31LessOne",
                      kTwoToThe32 - 2000,
                      2147483647u,
                      {kTwoToThe32 - 1999, kTwoToThe32 + 2147481646.0},
                      kTwoToThe32 + 2147481647.0},
        // Durations that a deadline compared modulo 2^32 would take for passed.
        CountdownCase{"DurationOfTwoToThe31",
                      kStart,
                      2147483648u,
                      {kStart, kStart + 1, kStart + 2147483647.0},
                      kStart + 2147483648.0},
        CountdownCase{"LongestDurationAcrossTheWrapOfTheClock",
                      kTwoToThe32 - 2000,
                      4294967295u,
                      {kTwoToThe32 - 2000, kTwoToThe32 - 1999, kTwoToThe32,
                       kTwoToThe32 + 2147483648.0, 2 * kTwoToThe32 - 2002},
                      2 * kTwoToThe32 - 2001},
        // An idle moment that comes long after the deadline still fires.
        CountdownCase{"FirstIdleMomentLongAfterTheDeadline",
                      kStart,
                      1000,
                      {kStart + 999},
                      kStart + 1000 + 3000000000.0}),
    [](const ::testing::TestParamInfo<CountdownCase>& inInfo) { return inInfo.param.mName; });

// The clock is moved far past the deadline, so the message type is the only thing that can hold
// the firing back. The recorder listens to the timer's station, not to the idle station, and so
// would hear only a firing.
TEST_F(IdleCountdownTimers, MessageOfAnotherTypeOnTheIdleStationDoesNothing)
{
    mTimer.ArmTimer();
    SetClock(kStart + 1e9);
    Vorn::StationUtils::BroadcastMessage(Vorn::kStation_Idle, Vorn::IdleCountdownTimerMessage(3));
    EXPECT_TRUE(mRecorder.mCookies.empty());
    EXPECT_TRUE(IsAttachedToIdle(mTimer));

    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies.size(), 1u);
}

TEST_F(IdleCountdownTimers, ArmingAgainMovesTheDeadlineOfTheArmedTimer)
{
    mTimer.SetDuration(1000);
    mTimer.ArmTimer();
    SetClock(kStart + 500);
    mTimer.ArmTimer();
    EXPECT_TRUE(IsAttachedToIdle(mTimer));

    // The deadline of the first arming. The second arming at 500 moved it to 1500, so nothing may
    // fire here.
    SetClock(kStart + 1000);
    BroadcastIdle();
    EXPECT_TRUE(mRecorder.mCookies.empty());
    SetClock(kStart + 1500);
    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies.size(), 1u);
    EXPECT_FALSE(IsAttachedToIdle(mTimer));
}

// The first countdown keeps the 1000 ms it was armed with. The second is armed at 1000 with the
// new 5000 ms and so is due at 6000, which is why 5999 must stay silent.
TEST_F(IdleCountdownTimers, SetDurationTakesEffectAtTheNextArming)
{
    mTimer.SetDuration(1000);
    mTimer.ArmTimer();
    mTimer.SetDuration(5000);
    SetClock(kStart + 1000);
    BroadcastIdle();
    ASSERT_EQ(mRecorder.mCookies.size(), 1u);

    mTimer.ArmTimer();
    SetClock(kStart + 5999);
    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies.size(), 1u);
    SetClock(kStart + 6000);
    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies.size(), 2u);
}

TEST_F(IdleCountdownTimers, ListenerOfTheTimerStationCanArmItAgain)
{
    mTimer.SetDuration(1000);
    mRecorder.mReaction = [this] {
        // Only the first firing arms again. The new countdown starts from the clock at the firing,
        // 1000, and is due at 2000.
        if (mRecorder.mCookies.size() == 1) {
            mTimer.SetCookie(2);
            mTimer.ArmTimer();
        }
    };
    mTimer.SetCookie(1);
    mTimer.ArmTimer();

    SetClock(kStart + 1000);
    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies, std::vector<unsigned int>{1});
    // An arming made during the firing must survive the end of that firing; detaching the timer
    // after its broadcast would lose it.
    EXPECT_TRUE(IsAttachedToIdle(mTimer));

    SetClock(kStart + 1999);
    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies.size(), 1u);
    SetClock(kStart + 2000);
    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies, (std::vector<unsigned int>{1, 2}));
}

// The nested notification finds the timer armed and due, yet must not start a firing within the
// firing. The new arming is kept, and the next notification from outside serves it.
TEST_F(IdleCountdownTimers, IdleNotificationDuringTheFiringDoesNothingEvenWhenArmedAgain)
{
    mRecorder.mReaction = [this] {
        if (mRecorder.mCookies.size() == 1) {
            mTimer.ArmTimer();  // duration 0: the deadline has passed at once
            BroadcastIdle();
        }
    };
    mTimer.ArmTimer();
    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies.size(), 1u);
    EXPECT_TRUE(IsAttachedToIdle(mTimer));

    BroadcastIdle();
    EXPECT_EQ(mRecorder.mCookies.size(), 2u);
}

TEST_F(IdleCountdownTimers, ExceptionLeavingTheTimersBroadcastLeavesItAbleToFireAgain)
{
    struct PassFailuresScope {
        PassFailuresScope()
            : mPrevious(hesk::testing::SetGuardedFailurePolicy(
                  hesk::testing::GuardedFailurePolicy::kPass))
        {
        }
        // Puts back the policy that was in force before, also when an assertion fails, so that
        // later tests do not run with kPass.
        ~PassFailuresScope() { hesk::testing::SetGuardedFailurePolicy(mPrevious); }
        hesk::testing::GuardedFailurePolicy mPrevious;
    } passFailures;  // so that the listener's exception leaves the broadcasts
    mRecorder.mReaction = [this] {
        if (mRecorder.mCookies.size() == 1) {
            throw std::runtime_error("listener failed");
        }
    };
    mTimer.ArmTimer();
    // The exception passes from the recorder through the broadcast of the timer's station and then
    // through the idle broadcast. The cookie was recorded before the throw, so this firing counts
    // as the first.
    EXPECT_THROW(BroadcastIdle(), std::runtime_error);
    EXPECT_FALSE(IsAttachedToIdle(mTimer));

    // Shows that the exception left no trace of a firing still in progress, which would keep the
    // timer silent here. The reaction throws only at the first cookie, so this firing runs to its
    // end.
    mTimer.ArmTimer();
    EXPECT_NO_THROW(BroadcastIdle());
    EXPECT_EQ(mRecorder.mCookies.size(), 2u);
}

TEST_F(IdleCountdownTimers, TwoTimersHaveTheirOwnStations)
{
    Vorn::IdleCountdownTimer other;
    TimerMessageRecorder otherRecorder;
    Vorn::StationUtils::AddListener(other.GetStationID(), &otherRecorder);

    EXPECT_FALSE(mTimer.GetStationID().empty());
    EXPECT_NE(other.GetStationID(), mTimer.GetStationID());
    EXPECT_NE(Vorn::StationRegistry::FindStation(other.GetStationID()), nullptr);

    // Only this timer is armed. The idle broadcast is shared by both, so a firing heard by the
    // wrong recorder would mean that the stations are mixed up.
    other.ArmTimer();
    BroadcastIdle();
    EXPECT_EQ(otherRecorder.mCookies.size(), 1u);
    EXPECT_TRUE(mRecorder.mCookies.empty());
}

// Holds the clock alone. How long a timer lives relative to the library is what these tests vary,
// so each one creates both itself, in the order it needs.
class IdleCountdownTimerLifetimes : public ::testing::Test {
protected:
    ClockScope mClock;
};

TEST_F(IdleCountdownTimerLifetimes, DestroyingAnArmedTimerDetachesItAndDisposesOfItsStation)
{
    VornTest::LibraryScope library;
    auto timer = std::make_unique<Vorn::IdleCountdownTimer>();
    // Copied while the timer exists, because the station is looked up again after the timer is
    // gone.
    const ImmutableString stationID = timer->GetStationID();
    timer->ArmTimer();
    ASSERT_NE(Vorn::StationRegistry::FindStation(stationID), nullptr);
    ASSERT_TRUE(Vorn::StationUtils::HasListeners(Vorn::kStation_Idle));

    timer.reset();

    EXPECT_EQ(Vorn::StationRegistry::FindStation(stationID), nullptr);
    EXPECT_FALSE(Vorn::StationUtils::HasListeners(Vorn::kStation_Idle));
    // A timer left attached would be reached here after its destruction.
    BroadcastIdle();
}

TEST_F(IdleCountdownTimerLifetimes, TimerDestroyedByAListenerOfItsStationEndsItsFiringSafely)
{
    VornTest::LibraryScope library;
    auto timer = std::make_unique<Vorn::IdleCountdownTimer>();
    const ImmutableString stationID = timer->GetStationID();
    TimerMessageRecorder recorder;
    // Destroys the timer from inside its own firing, so once this broadcast returns, the firing
    // may no longer touch any member of the timer.
    recorder.mReaction = [&timer] { timer.reset(); };
    Vorn::StationUtils::AddListener(stationID, &recorder);
    timer->ArmTimer();

    BroadcastIdle();

    EXPECT_EQ(recorder.mCookies.size(), 1u);
    EXPECT_EQ(timer, nullptr);
    EXPECT_EQ(Vorn::StationRegistry::FindStation(stationID), nullptr);
    EXPECT_FALSE(Vorn::StationUtils::HasListeners(Vorn::kStation_Idle));
}

// The first arming finds no running library and attaches to nothing, but the timer counts as armed
// from then on. The second arming therefore only moves the deadline, and no idle notification
// reaches the timer, however late the clock.
TEST_F(IdleCountdownTimerLifetimes, TimerArmedBeforeInitializeNeverFires)
{
    Vorn::IdleCountdownTimer timer;
    TimerMessageRecorder recorder;
    Vorn::StationUtils::AddListener(timer.GetStationID(), &recorder);
    timer.ArmTimer();

    VornTest::LibraryScope library;
    timer.ArmTimer();  // already armed: only the deadline moves
    EXPECT_FALSE(IsAttachedToIdle(timer));
    SetClock(kStart + 1e6);
    BroadcastIdle();
    EXPECT_TRUE(recorder.mCookies.empty());
}

// The inner scope ends the library while the timer is armed. The timer still counts as armed
// afterwards, so arming it under the second library does not attach it to the new idle station.
TEST_F(IdleCountdownTimerLifetimes, TimerArmedWhenTheFinalTerminateCameStaysDetached)
{
    Vorn::IdleCountdownTimer timer;
    {
        VornTest::LibraryScope library;
        timer.ArmTimer();
        ASSERT_TRUE(IsAttachedToIdle(timer));
    }
    VornTest::LibraryScope library;
    timer.ArmTimer();
    EXPECT_FALSE(IsAttachedToIdle(timer));
}

}  // namespace IdleCountdownTimerTest
