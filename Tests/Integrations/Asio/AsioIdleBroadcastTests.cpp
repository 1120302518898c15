// Idle notifications from AsioMainThreadQueue::Run, on a real io_context,
// with the library's clock set by the test.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "Integrations/Support/CrossThreadTraffic.h"
#include "Integrations/Support/IdleSupport.h"
#include "VornMessaging.h"
#include "VornMessagingAsio/AsioMainThreadQueue.h"

namespace {

using VornTest::CrossThreadTraffic;
using VornTest::IdleCounter;
using VornTest::kTimerCases;
using VornTest::TestClock;
using VornTest::TimerCase;
using VornTest::TimerWatcher;

constexpr std::chrono::milliseconds kInterval{100};
// Only a loop that was never woken waits this long.
constexpr std::chrono::seconds kWatchdog{60};

class AsioIdleTest : public ::testing::Test {
protected:
    AsioIdleTest() { Vorn::Messaging::Initialize(); }
    ~AsioIdleTest() override { Vorn::Messaging::Terminate(); }

    // Runs the queue's loop until something stops the context; false if the
    // watchdog had to.
    bool RunUntilStopped(Vorn::AsioMainThreadQueue& inQueue)
    {
        bool timedOut = false;
        boost::asio::steady_timer watchdog(mContext, kWatchdog);
        watchdog.async_wait([&](const boost::system::error_code& inError) {
            if (!inError) {
                timedOut = true;
                mContext.stop();
            }
        });
        inQueue.Run();
        return !timedOut;
    }

    TestClock mClock;
    boost::asio::io_context mContext;
};

class AsioIdleTimer : public AsioIdleTest, public ::testing::WithParamInterface<TimerCase> {};

// No event from outside wakes the context: while the armed timer listens on
// kStation_Idle, the queue itself wakes it once per interval.
TEST_P(AsioIdleTimer, ArmedTimerFiresAtTheFirstIdleMomentAfterItsDurationOfAnOtherwiseIdleLoop)
{
    Vorn::AsioMainThreadQueue queue(mContext);
    queue.EnableIdleBroadcasts(kInterval);
    // Each idle notification moves the clock on by 600 ms, once it has been
    // delivered to the timer, which was attached after the counter.
    IdleCounter idle([this](int) { mClock.Advance(600); });
    Vorn::IdleCountdownTimer timer;
    TimerWatcher watcher(timer, [this] { mContext.stop(); });
    timer.SetDuration(GetParam().mDuration);
    timer.SetCookie(7);
    timer.ArmTimer();

    ASSERT_TRUE(RunUntilStopped(queue));
    EXPECT_EQ(watcher.Firings(), 1);
    EXPECT_EQ(watcher.LastCookie(), 7u);
    EXPECT_EQ(idle.Count(), GetParam().mIdleBroadcasts);
    EXPECT_EQ(idle.OffTheMainThread(), 0);
}

INSTANTIATE_TEST_SUITE_P(Durations, AsioIdleTimer, ::testing::ValuesIn(kTimerCases),
                         [](const ::testing::TestParamInfo<TimerCase>& inInfo) {
                             return inInfo.param.mName;
                         });

struct OffCase {
    const char* mName;
    bool mEnableFirst;
};

class AsioIdleOff : public AsioIdleTest, public ::testing::WithParamInterface<OffCase> {};

TEST_P(AsioIdleOff, LoopThatWakesAndBlocksAgainBroadcastsNothingUnlessEnabled)
{
    Vorn::AsioMainThreadQueue queue(mContext);
    if (GetParam().mEnableFirst) {
        queue.EnableIdleBroadcasts(kInterval);
        queue.DisableIdleBroadcasts();
    }
    // Every idle moment would be due.
    IdleCounter idle([this](int) { mClock.Advance(1000); });
    CrossThreadTraffic traffic(4, 250, [this] { mContext.stop(); });
    traffic.Start();
    const bool stopped = RunUntilStopped(queue);
    traffic.Join();
    // What a loop stopped too early left must not outlive the traffic.
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();

    EXPECT_TRUE(stopped);
    EXPECT_EQ(traffic.Problems(), "");
    EXPECT_EQ(idle.Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Queues, AsioIdleOff,
                         ::testing::Values(OffCase{"NeverEnabled", false},
                                           OffCase{"EnabledThenDisabled", true}),
                         [](const ::testing::TestParamInfo<OffCase>& inInfo) {
                             return inInfo.param.mName;
                         });

TEST_F(AsioIdleTest, ManyWakeUpsWithinOneIntervalBroadcastOnceAndTheIdleMomentAfterItAgain)
{
    Vorn::AsioMainThreadQueue queue(mContext);
    queue.EnableIdleBroadcasts(kInterval);
    // Workers keep waking the loop for posted messages and calls; the clock
    // stands until the last has arrived, then moves on by the interval.
    CrossThreadTraffic traffic(4, 250, [this] { mClock.Advance(100); });
    IdleCounter idle([&](int inCount) {
        if (inCount == 1) {
            traffic.Start();
        } else if (traffic.Arrivals() == traffic.Expected()) {
            mContext.stop();
        }
    });

    const bool stopped = RunUntilStopped(queue);
    traffic.Join();
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();

    EXPECT_TRUE(stopped);
    EXPECT_EQ(idle.Count(), 2);
    EXPECT_EQ(traffic.Problems(), "");
}

TEST_F(AsioIdleTest, IdleMomentHeldBackByTheIntervalIsBroadcastOnceTheIntervalIsOver)
{
    Vorn::AsioMainThreadQueue queue(mContext);
    queue.EnableIdleBroadcasts(kInterval);
    VornTest::WakeUpInsideTheInterval wakeUp(mClock, kInterval, [this] { mContext.stop(); });

    ASSERT_TRUE(RunUntilStopped(queue));
    wakeUp.ExpectTheHeldBackMomentHeard(kInterval);
}

TEST_F(AsioIdleTest, ReadyHandlersKeepTheContextFromBeingIdle)
{
    Vorn::AsioMainThreadQueue queue(mContext);
    queue.EnableIdleBroadcasts(kInterval);
    // Each of five handlers posts the next one as it runs.
    int handled = 0;
    std::function<void()> handle = [&] {
        if (++handled < 5) {
            boost::asio::post(mContext, handle);
        }
    };
    boost::asio::post(mContext, handle);
    int handledAtIdle = -1;
    IdleCounter idle([&](int) {
        handledAtIdle = handled;
        mContext.stop();
    });

    ASSERT_TRUE(RunUntilStopped(queue));
    EXPECT_EQ(handledAtIdle, 5);
    EXPECT_EQ(idle.Count(), 1);
}

TEST_F(AsioIdleTest, IdleBroadcastsDisabledByAnIdleListenerStopAtOnce)
{
    Vorn::AsioMainThreadQueue queue(mContext);
    queue.EnableIdleBroadcasts(kInterval);
    int runs = 0;
    IdleCounter idle([&](int) {
        queue.DisableIdleBroadcasts();
        mClock.Advance(1000);
        // Wakes the loop twice more before it stops.
        Vorn::AsyncCallFromMainThread([&] {
            ++runs;
            boost::asio::post(mContext, [&] {
                ++runs;
                mContext.stop();
            });
        });
    });

    ASSERT_TRUE(RunUntilStopped(queue));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(idle.Count(), 1);
}

// Run goes on with the context's work, and reads nothing of the destroyed
// queue (which AddressSanitizer would see).
TEST_F(AsioIdleTest, QueueDestroyedByAnIdleListenerBroadcastsNothingMore)
{
    auto queue = std::make_unique<Vorn::AsioMainThreadQueue>(mContext);
    queue->EnableIdleBroadcasts(kInterval);
    Vorn::AsioMainThreadQueue& running = *queue;
    int runs = 0;
    IdleCounter idle([&](int) {
        queue.reset();
        mClock.Advance(1000);
        boost::asio::post(mContext, [&] {
            ++runs;
            boost::asio::post(mContext, [&] {
                ++runs;
                mContext.stop();
            });
        });
    });

    ASSERT_TRUE(RunUntilStopped(running));
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(idle.Count(), 1);
}

TEST(AsioIdle, QueueOfAStoppedLibraryEnablesNothingAndRunReturnsWhenOutOfWork)
{
    boost::asio::io_context context;
    Vorn::AsioMainThreadQueue queue(context);
    queue.EnableIdleBroadcasts();
    int runs = 0;
    boost::asio::post(context, [&runs] { ++runs; });
    EXPECT_EQ(queue.Run(), 1u);
    EXPECT_EQ(runs, 1);
}

}  // namespace
