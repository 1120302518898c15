// When the integrations' shared idle notifier broadcasts, and when it asks
// its loop to look again; the loops themselves are tested with each
// integration.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "IdleNotifier.h"
#include "Integrations/Support/CrossThreadTraffic.h"
#include "Integrations/Support/IdleSupport.h"
#include "VornMessaging.h"

namespace {

using std::chrono::milliseconds;
using Vorn::IntegrationDetail::IdleNotifier;
using VornTest::IdleCounter;
using VornTest::OnAWorker;
using VornTest::TestClock;

constexpr milliseconds kInterval{100};

class IdleNotifierTest : public ::testing::Test {
protected:
    IdleNotifierTest() { Vorn::Messaging::Initialize(); }
    ~IdleNotifierTest() override { Vorn::Messaging::Terminate(); }

    IdleNotifier MakeNotifier(milliseconds inInterval = kInterval)
    {
        return IdleNotifier(inInterval, Vorn::Messaging::MainThreadEventLoop());
    }

    TestClock mClock;
};

struct SecondMomentCase {
    const char* mName;
    double mClockStep;
    bool mBroadcasts;
    // What the second moment asks of the loop: a moment held back by the
    // interval asks for a look when the interval is over.
    std::optional<milliseconds> mLook;
};

class IdleNotifierInterval : public IdleNotifierTest,
                             public ::testing::WithParamInterface<SecondMomentCase> {};

TEST_P(IdleNotifierInterval, FirstIdleMomentBroadcastsAndTheNextOnlyOnceTheIntervalHasPassed)
{
    IdleCounter idle;
    IdleNotifier notifier = MakeNotifier();
    EXPECT_EQ(notifier.AtIdleMoment(), std::nullopt);
    EXPECT_EQ(idle.Count(), 1);

    mClock.Advance(GetParam().mClockStep);
    EXPECT_EQ(notifier.AtIdleMoment(), GetParam().mLook);
    EXPECT_EQ(idle.Count(), GetParam().mBroadcasts ? 2 : 1);

    // A loop that looks again when it was asked to hears the moment held back.
    if (GetParam().mLook) {
        mClock.Advance(static_cast<double>(GetParam().mLook->count()));
        EXPECT_EQ(notifier.AtIdleMoment(), std::nullopt);
        EXPECT_EQ(idle.Count(), 2);
    }
    EXPECT_EQ(idle.OffTheMainThread(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IdleNotifierInterval,
    ::testing::Values(SecondMomentCase{"ClockStands", 0, false, kInterval},
                      // A call posted 50 ms after the broadcast woke the loop.
                      SecondMomentCase{"HalfTheInterval", 50, false, milliseconds(50)},
                      // Rounded up: not a fraction of a millisecond early.
                      SecondMomentCase{"JustShortOfTheInterval", 99.5, false, milliseconds(1)},
                      SecondMomentCase{"TheInterval", 100, true, std::nullopt},
                      SecondMomentCase{"ManyIntervals", 5000, true, std::nullopt},
                      // Only a test clock goes back; it starts a new interval.
                      SecondMomentCase{"ClockWentBack", -30, true, std::nullopt}),
    [](const ::testing::TestParamInfo<SecondMomentCase>& inInfo) { return inInfo.param.mName; });

TEST_F(IdleNotifierTest, LoopIsAskedToLookAgainAtTheEarliestDeadlineOnlyWhileATimerIsArmed)
{
    IdleNotifier notifier = MakeNotifier();
    IdleCounter idle;
    // A listener, but no timer: the loop sleeps until it wakes for itself.
    EXPECT_EQ(notifier.AtIdleMoment(), std::nullopt);
    EXPECT_EQ(idle.Count(), 1);

    Vorn::IdleCountdownTimer late;
    late.SetDuration(250);
    late.ArmTimer();
    Vorn::IdleCountdownTimer later;
    later.SetDuration(900);
    later.ArmTimer();
    mClock.Advance(100);
    // Due, and the earliest deadline further off than the interval.
    EXPECT_EQ(notifier.AtIdleMoment(), milliseconds(150));
    mClock.Advance(30);
    // Held back by the interval: its end comes before the deadline.
    EXPECT_EQ(notifier.AtIdleMoment(), milliseconds(70));
    mClock.Advance(70);
    // Due, and the deadline 50 ms off: not sooner than the interval allows.
    EXPECT_EQ(notifier.AtIdleMoment(), kInterval);
    mClock.Advance(100);
    // The earlier timer fired: the later deadline is 600 ms off.
    EXPECT_EQ(notifier.AtIdleMoment(), milliseconds(600));
    EXPECT_EQ(idle.Count(), 4);
}

TEST_F(IdleNotifierTest, TimersThatFireOrAreDestroyedLetTheLoopSleep)
{
    Vorn::IdleCountdownTimer firing;
    firing.SetDuration(0);
    firing.ArmTimer();
    IdleNotifier notifier = MakeNotifier();
    EXPECT_EQ(notifier.AtIdleMoment(), std::nullopt);

    auto destroyed = std::make_unique<Vorn::IdleCountdownTimer>();
    destroyed->SetDuration(5000);
    destroyed->ArmTimer();
    EXPECT_EQ(Vorn::IdleCountdownTimer::MilliSecondsToEarliestDeadline(), 5000U);
    destroyed.reset();
    mClock.Advance(150);
    EXPECT_EQ(notifier.AtIdleMoment(), std::nullopt);
}

TEST_F(IdleNotifierTest, ClockThatPassesTheIntervalDuringTheBroadcastAsksForALookAtOnce)
{
    // The timer armed in the first broadcast hears only the second (a
    // listener added during a broadcast is not reached by it).
    Vorn::IdleCountdownTimer timer;
    IdleCounter idle([&](int inHeard) {
        mClock.Advance(250);
        if (inHeard == 1) {
            timer.SetDuration(0);
            timer.ArmTimer();
        }
    });
    IdleNotifier notifier = MakeNotifier();
    EXPECT_EQ(notifier.AtIdleMoment(), milliseconds(0));
    EXPECT_EQ(notifier.AtIdleMoment(), std::nullopt);  // the timer fired
    EXPECT_EQ(idle.Count(), 2);
}

TEST_F(IdleNotifierTest, IntervalBelowOneMilliSecondIsOneMilliSecond)
{
    IdleCounter idle;
    Vorn::IdleCountdownTimer timer;
    timer.SetDuration(1);
    timer.ArmTimer();
    IdleNotifier notifier = MakeNotifier(milliseconds(0));
    EXPECT_EQ(notifier.Interval(), milliseconds(1));
    EXPECT_EQ(notifier.AtIdleMoment(), milliseconds(1));
    notifier.AtIdleMoment();
    EXPECT_EQ(idle.Count(), 1);

    notifier.SetInterval(milliseconds(-5));
    EXPECT_EQ(notifier.Interval(), milliseconds(1));
}

TEST_F(IdleNotifierTest, CallsWaitingInTheQueueMeanTheLoopIsNotIdle)
{
    IdleCounter idle;
    IdleNotifier notifier = MakeNotifier();
    int runs = 0;
    OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });

    EXPECT_EQ(notifier.AtIdleMoment(), std::nullopt);
    EXPECT_EQ(idle.Count(), 0);

    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(runs, 1);
    notifier.AtIdleMoment();
    EXPECT_EQ(idle.Count(), 1);
}

TEST_F(IdleNotifierTest, LoopsOwnWorkIsAskedAboutOnlyWhenABroadcastIsDue)
{
    IdleCounter idle;
    IdleNotifier notifier = MakeNotifier();
    int asked = 0;
    bool hasWork = true;
    const auto loopHasWork = [&] {
        ++asked;
        return hasWork;
    };

    EXPECT_EQ(notifier.AtIdleMoment(loopHasWork), std::nullopt);
    EXPECT_EQ(idle.Count(), 0);
    EXPECT_EQ(asked, 1);

    hasWork = false;
    notifier.AtIdleMoment(loopHasWork);
    EXPECT_EQ(idle.Count(), 1);
    EXPECT_EQ(asked, 2);

    notifier.AtIdleMoment(loopHasWork);  // within the interval
    EXPECT_EQ(asked, 2);
}

TEST_F(IdleNotifierTest, IdleMomentOffTheMainThreadBroadcastsNothing)
{
    IdleCounter idle;
    IdleNotifier notifier = MakeNotifier();
    std::optional<milliseconds> look{milliseconds(-1)};
    OnAWorker([&] { look = notifier.AtIdleMoment(); });
    EXPECT_EQ(look, std::nullopt);
    EXPECT_EQ(idle.Count(), 0);

    // The worker's moment did not start an interval.
    notifier.AtIdleMoment();
    EXPECT_EQ(idle.Count(), 1);
}

TEST_F(IdleNotifierTest, FailingIdleListenerIsContainedAndTheOthersStillHear)
{
    VornTest::FailureCapture failures;
    IdleCounter idle;
    IdleCounter failing([](int) { throw std::runtime_error("idle listener failed"); });
    IdleNotifier notifier = MakeNotifier();
    EXPECT_EQ(notifier.AtIdleMoment(), std::nullopt);
    EXPECT_EQ(failures.Count(), 1);
    EXPECT_EQ(idle.Count(), 1);
}

}  // namespace
