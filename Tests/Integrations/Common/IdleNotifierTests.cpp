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
};

class IdleNotifierInterval : public IdleNotifierTest,
                             public ::testing::WithParamInterface<SecondMomentCase> {};

TEST_P(IdleNotifierInterval, FirstIdleMomentBroadcastsAndTheNextOnlyOnceTheIntervalHasPassed)
{
    IdleCounter idle;
    IdleNotifier notifier = MakeNotifier();
    notifier.AtIdleMoment();
    EXPECT_EQ(idle.Count(), 1);

    mClock.Advance(GetParam().mClockStep);
    notifier.AtIdleMoment();
    EXPECT_EQ(idle.Count(), GetParam().mBroadcasts ? 2 : 1);
    EXPECT_EQ(idle.OffTheMainThread(), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, IdleNotifierInterval,
                         ::testing::Values(SecondMomentCase{"ClockStands", 0, false},
                                           SecondMomentCase{"JustShortOfTheInterval", 99.5, false},
                                           SecondMomentCase{"TheInterval", 100, true},
                                           SecondMomentCase{"ManyIntervals", 5000, true},
                                           // Only a test clock goes back; it starts a new interval.
                                           SecondMomentCase{"ClockWentBack", -30, true}),
                         [](const ::testing::TestParamInfo<SecondMomentCase>& inInfo) {
                             return inInfo.param.mName;
                         });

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
    mClock.Advance(30);
    // Not due: the earliest deadline is further off than the interval's end.
    EXPECT_EQ(notifier.AtIdleMoment(), milliseconds(220));
    mClock.Advance(200);
    // Due, and the deadline 20 ms off: not sooner than the interval allows.
    EXPECT_EQ(notifier.AtIdleMoment(), kInterval);
    EXPECT_EQ(idle.Count(), 2);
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
