// Idle notifications from QtMainThreadQueue on a real Qt event loop (QtCore
// only), with each of Qt's two Linux event dispatchers and the library's clock
// set by the test.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QTimer>
#include <gtest/gtest.h>

#include "Integrations/Support/IdleSupport.h"
#include "VornMessaging.h"
#include "VornMessagingQt/QtMainThreadQueue.h"

namespace {

using VornTest::IdleCounter;
using VornTest::kTimerCases;
using VornTest::TestClock;
using VornTest::TimerCase;
using VornTest::TimerWatcher;

constexpr std::chrono::milliseconds kInterval{100};
// Only a loop that was never woken waits this long.
constexpr int kWatchdogMilliSeconds = 60000;

enum class Dispatcher { kGLib, kUnix };

const char* NameOf(Dispatcher inDispatcher)
{
    return inDispatcher == Dispatcher::kGLib ? "GLibDispatcher" : "UnixDispatcher";
}

// Wakes the loop with a posted event that does nothing.
void PostWakeUp()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
}

class QtIdleTest {
protected:
    explicit QtIdleTest(Dispatcher inDispatcher)
    {
        // Read once, by the application's constructor.
        if (inDispatcher == Dispatcher::kUnix) {
            setenv("QT_NO_GLIB", "1", 1);
        } else {
            unsetenv("QT_NO_GLIB");
        }
        static int sArgc = 1;
        static char sName[] = "QtIntegrationTests";
        static char* sArgv[] = {sName, nullptr};
        mApplication = std::make_unique<QCoreApplication>(sArgc, sArgv);
        unsetenv("QT_NO_GLIB");
        mDispatcherClass = QAbstractEventDispatcher::instance()->metaObject()->className();
        Vorn::Messaging::Initialize();
    }
    ~QtIdleTest() { Vorn::Messaging::Terminate(); }

    static std::string ExpectedDispatcherClass(Dispatcher inDispatcher)
    {
        return inDispatcher == Dispatcher::kGLib ? "QEventDispatcherGlib" : "QEventDispatcherUNIX";
    }

    // Runs the loop until something exits it; false if the watchdog had to.
    bool ExecUntilExit()
    {
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        watchdog.start(kWatchdogMilliSeconds);
        return QCoreApplication::exec() == 0;
    }

    TestClock mClock;
    std::unique_ptr<QCoreApplication> mApplication;
    std::string mDispatcherClass;
};

class QtIdleTimer : public QtIdleTest,
                    public ::testing::TestWithParam<std::tuple<Dispatcher, TimerCase>> {
protected:
    QtIdleTimer() : QtIdleTest(std::get<0>(GetParam())) {}
};

// No event from outside wakes the loop: while the armed timer listens on
// kStation_Idle, the queue itself wakes it once per interval.
TEST_P(QtIdleTimer, ArmedTimerFiresAtTheFirstIdleMomentAfterItsDurationOfAnOtherwiseIdleLoop)
{
    const TimerCase& timerCase = std::get<1>(GetParam());
    ASSERT_EQ(mDispatcherClass, ExpectedDispatcherClass(std::get<0>(GetParam())));
    Vorn::QtMainThreadQueue queue;
    queue.EnableIdleBroadcasts(kInterval);
    // Each idle notification moves the clock on by 600 ms, once it has been
    // delivered to the timer, which was attached after the counter.
    IdleCounter idle([this](int) { mClock.Advance(600); });
    Vorn::IdleCountdownTimer timer;
    TimerWatcher watcher(timer, [] { QCoreApplication::exit(0); });
    timer.SetDuration(timerCase.mDuration);
    timer.SetCookie(7);
    timer.ArmTimer();

    ASSERT_TRUE(ExecUntilExit());
    EXPECT_EQ(watcher.Firings(), 1);
    EXPECT_EQ(watcher.LastCookie(), 7u);
    EXPECT_EQ(idle.Count(), timerCase.mIdleBroadcasts);
    EXPECT_EQ(idle.OffTheMainThread(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, QtIdleTimer,
    ::testing::Combine(::testing::Values(Dispatcher::kGLib, Dispatcher::kUnix),
                       ::testing::ValuesIn(kTimerCases)),
    [](const ::testing::TestParamInfo<std::tuple<Dispatcher, TimerCase>>& inInfo) {
        return std::string(NameOf(std::get<0>(inInfo.param))) + "_" +
               std::get<1>(inInfo.param).mName;
    });

struct RateCase {
    const char* mName;
    bool mEnable;
    bool mDisableAgain;
    int mIdleBroadcasts;
};

const RateCase kRateCases[] = {
    {"NeverEnabled", false, false, 0},
    // At the first idle moment, and at the first after the clock has moved.
    {"Enabled", true, false, 2},
    {"EnabledThenDisabled", true, true, 0},
};

class QtIdleRate : public QtIdleTest,
                   public ::testing::TestWithParam<std::tuple<Dispatcher, RateCase>> {
protected:
    QtIdleRate() : QtIdleTest(std::get<0>(GetParam())) {}
};

TEST_P(QtIdleRate, LoopWokenManyTimesWithinAnIntervalBroadcastsAtMostOnceAndOnlyWhenEnabled)
{
    const RateCase& rateCase = std::get<1>(GetParam());
    Vorn::QtMainThreadQueue queue;
    if (rateCase.mEnable) {
        queue.EnableIdleBroadcasts(kInterval);
    }
    if (rateCase.mDisableAgain) {
        queue.DisableIdleBroadcasts();
    }
    IdleCounter idle;
    // Connected after the queue: at each idle moment the queue has had its
    // look before this wakes the loop again. The clock stands for ten idle
    // moments, then moves on by the interval for ten more.
    int moments = 0;
    QObject context;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &context, [&] {
                         ++moments;
                         if (moments == 10) {
                             mClock.Advance(static_cast<double>(kInterval.count()));
                         }
                         if (moments < 20) {
                             PostWakeUp();
                         } else {
                             QCoreApplication::exit(0);
                         }
                     });

    ASSERT_TRUE(ExecUntilExit());
    EXPECT_GE(moments, 20);
    EXPECT_EQ(idle.Count(), rateCase.mIdleBroadcasts);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, QtIdleRate,
    ::testing::Combine(::testing::Values(Dispatcher::kGLib, Dispatcher::kUnix),
                       ::testing::ValuesIn(kRateCases)),
    [](const ::testing::TestParamInfo<std::tuple<Dispatcher, RateCase>>& inInfo) {
        return std::string(NameOf(std::get<0>(inInfo.param))) + "_" +
               std::get<1>(inInfo.param).mName;
    });

class QtIdleLoop : public QtIdleTest, public ::testing::TestWithParam<Dispatcher> {
protected:
    QtIdleLoop() : QtIdleTest(GetParam()) {}
};

TEST_P(QtIdleLoop, PendingEventsKeepTheLoopFromBeingIdle)
{
    Vorn::QtMainThreadQueue queue;
    queue.EnableIdleBroadcasts(kInterval);
    // Each of five posted events posts the next one as it is handled.
    int handled = 0;
    std::function<void()> handle = [&] {
        if (++handled < 5) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), handle, Qt::QueuedConnection);
        }
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), handle, Qt::QueuedConnection);
    int handledAtIdle = -1;
    IdleCounter idle([&](int) {
        handledAtIdle = handled;
        QCoreApplication::exit(0);
    });

    ASSERT_TRUE(ExecUntilExit());
    EXPECT_EQ(handledAtIdle, 5);
    EXPECT_EQ(idle.Count(), 1);
}

TEST_P(QtIdleLoop, IdleMomentHeldBackByTheIntervalIsBroadcastOnceTheIntervalIsOver)
{
    Vorn::QtMainThreadQueue queue;
    queue.EnableIdleBroadcasts(kInterval);
    VornTest::WakeUpInsideTheInterval wakeUp(mClock, kInterval, [] { QCoreApplication::exit(0); });

    ASSERT_TRUE(ExecUntilExit());
    wakeUp.ExpectTheHeldBackMomentHeard(kInterval);
}

TEST_P(QtIdleLoop, QueueDestroyedByAnIdleListenerBroadcastsNothingMore)
{
    auto queue = std::make_unique<Vorn::QtMainThreadQueue>();
    queue->EnableIdleBroadcasts(kInterval);
    int moments = 0;
    QObject context;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &context, [&moments] {
                         if (++moments < 5) {
                             PostWakeUp();
                         } else {
                             QCoreApplication::exit(0);
                         }
                     });
    IdleCounter idle([&](int) {
        queue.reset();
        mClock.Advance(1000);
    });

    ASSERT_TRUE(ExecUntilExit());
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(idle.Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Dispatchers, QtIdleLoop,
                         ::testing::Values(Dispatcher::kGLib, Dispatcher::kUnix),
                         [](const ::testing::TestParamInfo<Dispatcher>& inInfo) {
                             return std::string(NameOf(inInfo.param));
                         });

}  // namespace
