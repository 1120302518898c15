// Idle notifications from GLibMainThreadQueue on a real GLib main context,
// with the library's clock set by the test.
#include <chrono>
#include <memory>

#include <glib.h>
#include <gtest/gtest.h>

#include "Integrations/Support/CrossThreadTraffic.h"
#include "Integrations/Support/IdleSupport.h"
#include "VornMessaging.h"
#include "VornMessagingGLib/GLibMainThreadQueue.h"

namespace {

using VornTest::IdleCounter;
using VornTest::kTimerCases;
using VornTest::OnAWorker;
using VornTest::TestClock;
using VornTest::TimerCase;
using VornTest::TimerWatcher;

constexpr std::chrono::milliseconds kInterval{100};
// Only a loop that was never woken waits this long.
constexpr guint kWatchdogSeconds = 60;

gboolean QuitLoop(gpointer inLoop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(inLoop));
    return G_SOURCE_REMOVE;
}

// Each test iterates a context of its own, so nothing that GLib or another
// test attached to the default context runs in between.
class GLibIdleTest : public ::testing::Test {
protected:
    GLibIdleTest() : mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE))
    {
        Vorn::Messaging::Initialize();
    }
    ~GLibIdleTest() override
    {
        Vorn::Messaging::Terminate();
        g_main_loop_unref(mLoop);
        g_main_context_unref(mContext);
    }

    // One iteration without blocking; true if a source was dispatched.
    bool Iterate() { return g_main_context_iteration(mContext, FALSE) != FALSE; }

    // Runs the loop until something quits it; false if the watchdog had to.
    bool RunUntilQuit()
    {
        GSource* watchdog = g_timeout_source_new_seconds(kWatchdogSeconds);
        bool fired = false;
        struct Watch {
            GMainLoop* mLoop;
            bool* mFired;
        } watch{mLoop, &fired};
        g_source_set_callback(
            watchdog,
            [](gpointer inWatch) -> gboolean {
                auto* w = static_cast<Watch*>(inWatch);
                *w->mFired = true;
                g_main_loop_quit(w->mLoop);
                return G_SOURCE_REMOVE;
            },
            &watch, nullptr);
        g_source_attach(watchdog, mContext);
        g_main_loop_run(mLoop);
        g_source_destroy(watchdog);
        g_source_unref(watchdog);
        return !fired;
    }

    // Quits the loop at its next iteration.
    void QuitSoon()
    {
        GSource* quit = g_idle_source_new();
        g_source_set_priority(quit, G_PRIORITY_DEFAULT);
        g_source_set_callback(quit, &QuitLoop, mLoop, nullptr);
        g_source_attach(quit, mContext);
        g_source_unref(quit);
    }

    // How long the context's next iteration would block for, in
    // milliseconds (-1: until a source wakes it). The iteration then runs
    // with nothing polled, so that the context is left as after any other.
    gint NextBlockingTimeout()
    {
        EXPECT_TRUE(g_main_context_acquire(mContext));
        gint priority = 0;
        g_main_context_prepare(mContext, &priority);
        GPollFD fds[16];
        gint timeout = 0;
        const gint count = g_main_context_query(mContext, priority, &timeout, fds, 16);
        EXPECT_LE(count, 16);
        g_main_context_check(mContext, priority, fds, count < 16 ? count : 16);
        g_main_context_dispatch(mContext);
        g_main_context_release(mContext);
        return timeout;
    }

    TestClock mClock;
    GMainContext* mContext;
    GMainLoop* mLoop;
};

class GLibIdleTimer : public GLibIdleTest, public ::testing::WithParamInterface<TimerCase> {};

// No event from outside wakes the context: while the armed timer listens on
// kStation_Idle, the queue's idle source itself wakes it once per interval.
TEST_P(GLibIdleTimer, ArmedTimerFiresAtTheFirstIdleMomentAfterItsDurationOfAnOtherwiseIdleLoop)
{
    Vorn::GLibMainThreadQueue queue(mContext);
    queue.EnableIdleBroadcasts(kInterval);
    // Each idle notification moves the clock on by 600 ms, once it has been
    // delivered to the timer, which was attached after the counter.
    IdleCounter idle([this](int) { mClock.Advance(600); });
    Vorn::IdleCountdownTimer timer;
    TimerWatcher watcher(timer, [this] { g_main_loop_quit(mLoop); });
    timer.SetDuration(GetParam().mDuration);
    timer.SetCookie(7);
    timer.ArmTimer();

    ASSERT_TRUE(RunUntilQuit());
    EXPECT_EQ(watcher.Firings(), 1);
    EXPECT_EQ(watcher.LastCookie(), 7u);
    EXPECT_EQ(idle.Count(), GetParam().mIdleBroadcasts);
    EXPECT_EQ(idle.OffTheMainThread(), 0);
}

INSTANTIATE_TEST_SUITE_P(Durations, GLibIdleTimer, ::testing::ValuesIn(kTimerCases),
                         [](const ::testing::TestParamInfo<TimerCase>& inInfo) {
                             return inInfo.param.mName;
                         });

struct RateCase {
    const char* mName;
    bool mEnable;
    bool mDisableAgain;
    int mWhileTheClockStands;
    int mOnceItHasMoved;
};

class GLibIdleRate : public GLibIdleTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(GLibIdleRate, ContextWokenManyTimesWithinAnIntervalBroadcastsAtMostOnceAndOnlyWhenEnabled)
{
    Vorn::GLibMainThreadQueue queue(mContext);
    if (GetParam().mEnable) {
        queue.EnableIdleBroadcasts(kInterval);
    }
    if (GetParam().mDisableAgain) {
        queue.DisableIdleBroadcasts();
    }
    IdleCounter idle;
    int runs = 0;
    // Each round wakes the context for a call from a worker, runs it, and
    // comes to an idle moment.
    const auto wakeAndSettle = [&] {
        for (int round = 0; round < 10; ++round) {
            OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
            while (Iterate()) {
            }
            Iterate();
        }
    };

    wakeAndSettle();
    EXPECT_EQ(idle.Count(), GetParam().mWhileTheClockStands);
    mClock.Advance(static_cast<double>(kInterval.count()));
    wakeAndSettle();
    EXPECT_EQ(idle.Count(), GetParam().mOnceItHasMoved);
    EXPECT_EQ(runs, 20);
}

INSTANTIATE_TEST_SUITE_P(Queues, GLibIdleRate,
                         ::testing::Values(RateCase{"NeverEnabled", false, false, 0, 0},
                                           RateCase{"Enabled", true, false, 1, 2},
                                           RateCase{"EnabledThenDisabled", true, true, 0, 0}),
                         [](const ::testing::TestParamInfo<RateCase>& inInfo) {
                             return inInfo.param.mName;
                         });

struct SleepCase {
    const char* mName;
    bool mTimerArmed;
};

class GLibIdleSleep : public GLibIdleTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(GLibIdleSleep, IdleContextSleepsUntilWokenOrUntilTheDeadlineOfAnArmedTimer)
{
    Vorn::GLibMainThreadQueue queue(mContext);
    queue.EnableIdleBroadcasts(kInterval);
    Vorn::IdleCountdownTimer timer;
    timer.SetDuration(60000);
    if (GetParam().mTimerArmed) {
        timer.ArmTimer();
    }
    EXPECT_TRUE(Iterate());  // the first idle moment

    const gint timeout = NextBlockingTimeout();
    if (GetParam().mTimerArmed) {
        // The test clock stands still: the whole duration is left.
        EXPECT_EQ(timeout, 60000);
    } else {
        EXPECT_EQ(timeout, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Timers, GLibIdleSleep,
                         ::testing::Values(SleepCase{"NoTimer", false},
                                           SleepCase{"TimerArmed", true}),
                         [](const ::testing::TestParamInfo<SleepCase>& inInfo) {
                             return inInfo.param.mName;
                         });

TEST_F(GLibIdleTest, IdleMomentHeldBackByTheIntervalIsBroadcastOnceTheIntervalIsOver)
{
    Vorn::GLibMainThreadQueue queue(mContext);
    queue.EnableIdleBroadcasts(kInterval);
    VornTest::WakeUpInsideTheInterval wakeUp(mClock, kInterval,
                                             [this] { g_main_loop_quit(mLoop); });

    ASSERT_TRUE(RunUntilQuit());
    wakeUp.ExpectTheHeldBackMomentHeard(kInterval);
}

TEST_F(GLibIdleTest, SourcesReadyBeforeItKeepTheContextFromBeingIdle)
{
    Vorn::GLibMainThreadQueue queue(mContext);
    queue.EnableIdleBroadcasts(kInterval);
    // Ready at every iteration until it has run five times, as a busy
    // default-priority idle callback is.
    int busyRuns = 0;
    GSource* busy = g_idle_source_new();
    g_source_set_priority(busy, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(
        busy,
        [](gpointer inRuns) -> gboolean {
            return ++*static_cast<int*>(inRuns) < 5 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &busyRuns, nullptr);
    g_source_attach(busy, mContext);
    int busyRunsAtIdle = -1;
    IdleCounter idle([&](int) {
        busyRunsAtIdle = busyRuns;
        g_main_loop_quit(mLoop);
    });

    ASSERT_TRUE(RunUntilQuit());
    EXPECT_EQ(busyRunsAtIdle, 5);
    EXPECT_EQ(idle.Count(), 1);
    g_source_unref(busy);
}

TEST_F(GLibIdleTest, QueueDestroyedByAnIdleListenerBroadcastsNothingMore)
{
    auto queue = std::make_unique<Vorn::GLibMainThreadQueue>(mContext);
    queue->EnableIdleBroadcasts(kInterval);
    IdleCounter idle([&](int) {
        queue.reset();
        mClock.Advance(1000);
        QuitSoon();
    });

    ASSERT_TRUE(RunUntilQuit());
    EXPECT_EQ(queue, nullptr);
    for (int i = 0; i < 4; ++i) {
        Iterate();
    }
    EXPECT_EQ(idle.Count(), 1);
}

}  // namespace
