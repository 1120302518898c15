// The main thread's queue run by a real Qt event loop (QtCore only).
#include <memory>
#include <stdexcept>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <gtest/gtest.h>

#include "Integrations/Support/CrossThreadTraffic.h"
#include "VornMessaging.h"
#include "VornMessagingQt/QtMainThreadQueue.h"

namespace {

using VornTest::CrossThreadTraffic;
using VornTest::OnAWorker;

// Only a loop that was never woken waits this long.
constexpr int kWatchdogMilliSeconds = 60000;

class QtMainThreadQueueTest : public ::testing::Test {
protected:
    QtMainThreadQueueTest()
    {
        static int sArgc = 1;
        static char sName[] = "QtIntegrationTests";
        static char* sArgv[] = {sName, nullptr};
        mApplication = std::make_unique<QCoreApplication>(sArgc, sArgv);
        Vorn::Messaging::Initialize();
    }
    ~QtMainThreadQueueTest() override
    {
        if (!mTerminated) {
            Vorn::Messaging::Terminate();
        }
    }

    // One pass of the loop, without waiting.
    void ProcessEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

    void TerminateAndExpectNothingQueued()
    {
        const auto adaptor = Vorn::Messaging::MainThreadEventLoop();
        ASSERT_TRUE(adaptor);
        Vorn::Messaging::Terminate();
        mTerminated = true;
        EXPECT_EQ(adaptor->QueuedCallCount(), 0u);
        EXPECT_FALSE(Vorn::Messaging::MainThreadEventLoop());
    }

    std::unique_ptr<QCoreApplication> mApplication;
    bool mTerminated = false;
};

TEST_F(QtMainThreadQueueTest, RunningLoopDeliversWorkersPostsAndCallsOnceEachOnTheMainThread)
{
    bool timedOut = false;
    {
        Vorn::QtMainThreadQueue queue;
        CrossThreadTraffic traffic(4, 250, [] { QCoreApplication::exit(0); });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&timedOut] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        watchdog.start(kWatchdogMilliSeconds);

        traffic.Start();
        QCoreApplication::exec();
        traffic.Join();

        EXPECT_FALSE(timedOut) << traffic.Arrivals() << " of " << traffic.Expected() << " arrived";
        EXPECT_EQ(traffic.Arrivals(), traffic.Expected());
        EXPECT_EQ(traffic.Problems(), "");
    }
    TerminateAndExpectNothingQueued();
}

TEST_F(QtMainThreadQueueTest, WhatWasPostedBeforeAPassRunsInThatPass)
{
    Vorn::QtMainThreadQueue queue;
    CrossThreadTraffic traffic(1, 3, nullptr);
    traffic.Start();
    traffic.Join();

    ProcessEvents();
    EXPECT_EQ(traffic.Arrivals(), traffic.Expected());
    EXPECT_EQ(traffic.Problems(), "");

    int runs = 0;
    OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
    ProcessEvents();
    EXPECT_EQ(runs, 1);
}

TEST_F(QtMainThreadQueueTest, ThrowingCallIsContainedAndTheCallsAfterItStillRun)
{
    VornTest::FailureCapture failures;
    Vorn::QtMainThreadQueue queue;
    int runs = 0;
    OnAWorker([&runs] {
        Vorn::AsyncCallFromMainThread([] { throw std::runtime_error("queued call failed"); });
        Vorn::AsyncCallFromMainThread([&runs] { ++runs; });
    });

    ProcessEvents();
    EXPECT_EQ(failures.Count(), 1);
    ProcessEvents();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(failures.Count(), 1);
}

TEST_F(QtMainThreadQueueTest, DestroyedQueueRunsNothingMoreAndTerminateRunsWhatWaits)
{
    int runs = 0;
    {
        Vorn::QtMainThreadQueue queue;
        OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
    }
    ProcessEvents();
    EXPECT_EQ(runs, 0);

    Vorn::Messaging::Terminate();
    mTerminated = true;
    EXPECT_EQ(runs, 1);
}

}  // namespace
