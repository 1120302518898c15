// The main thread's queue run by a real boost::asio::io_context.
#include <chrono>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "Integrations/Support/CrossThreadTraffic.h"
#include "VornMessaging.h"
#include "VornMessagingAsio/AsioMainThreadQueue.h"

namespace {

using VornTest::CrossThreadTraffic;
using VornTest::OnAWorker;

// Only a loop that was never woken waits this long.
constexpr std::chrono::seconds kWatchdog{60};

class AsioMainThreadQueueTest : public ::testing::Test {
protected:
    AsioMainThreadQueueTest() { Vorn::Messaging::Initialize(); }
    ~AsioMainThreadQueueTest() override
    {
        if (!mTerminated) {
            Vorn::Messaging::Terminate();
        }
    }

    // Terminate, then check that it left nothing queued on the adaptor.
    void TerminateAndExpectNothingQueued()
    {
        const auto adaptor = Vorn::Messaging::MainThreadEventLoop();
        ASSERT_TRUE(adaptor);
        Vorn::Messaging::Terminate();
        mTerminated = true;
        EXPECT_EQ(adaptor->QueuedCallCount(), 0u);
        EXPECT_FALSE(Vorn::Messaging::MainThreadEventLoop());
    }

    boost::asio::io_context mContext;
    bool mTerminated = false;
};

TEST_F(AsioMainThreadQueueTest, RunningContextDeliversWorkersPostsAndCallsOnceEachOnTheMainThread)
{
    bool timedOut = false;
    {
        Vorn::AsioMainThreadQueue queue(mContext);
        CrossThreadTraffic traffic(4, 250, [this] { mContext.stop(); });
        boost::asio::steady_timer watchdog(mContext, kWatchdog);
        watchdog.async_wait([&](const boost::system::error_code& inError) {
            if (!inError) {
                timedOut = true;
                mContext.stop();
            }
        });

        traffic.Start();
        mContext.run();
        traffic.Join();

        ASSERT_FALSE(timedOut) << traffic.Arrivals() << " of " << traffic.Expected() << " arrived";
        EXPECT_EQ(traffic.Arrivals(), traffic.Expected());
        EXPECT_EQ(traffic.Problems(), "");
    }
    TerminateAndExpectNothingQueued();
}

TEST_F(AsioMainThreadQueueTest, WhatWasPostedBeforeATurnRunsInThatTurn)
{
    Vorn::AsioMainThreadQueue queue(mContext);
    CrossThreadTraffic traffic(1, 3, nullptr);
    traffic.Start();
    traffic.Join();

    mContext.poll();
    EXPECT_EQ(traffic.Arrivals(), traffic.Expected());
    EXPECT_EQ(traffic.Problems(), "");

    // The queue is watched again: a later post wakes the next turn too.
    int runs = 0;
    OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
    mContext.restart();
    mContext.poll();
    EXPECT_EQ(runs, 1);
}

TEST_F(AsioMainThreadQueueTest, ThrowingCallIsContainedAndTheCallsAfterItRunInTheNextTurn)
{
    VornTest::FailureCapture failures;
    Vorn::AsioMainThreadQueue queue(mContext);
    int runs = 0;
    OnAWorker([&runs] {
        Vorn::AsyncCallFromMainThread([] { throw std::runtime_error("queued call failed"); });
        Vorn::AsyncCallFromMainThread([&runs] { ++runs; });
    });

    mContext.poll_one();
    EXPECT_EQ(failures.Count(), 1);
    EXPECT_EQ(runs, 0);

    mContext.restart();
    mContext.poll();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(failures.Count(), 1);
}

TEST_F(AsioMainThreadQueueTest, DestroyedQueueRunsNothingMoreAndTerminateRunsWhatWaits)
{
    int runs = 0;
    {
        Vorn::AsioMainThreadQueue queue(mContext);
        // Signalled before the queue goes, so a completion may be on its way.
        OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
    }
    mContext.poll();
    EXPECT_EQ(runs, 0);

    Vorn::Messaging::Terminate();
    mTerminated = true;
    EXPECT_EQ(runs, 1);
}

TEST_F(AsioMainThreadQueueTest, HandlersThatRunRunsSeeTheirContextRunningAsUnderRun)
{
    Vorn::AsioMainThreadQueue queue(mContext);
    bool running = false;
    bool dispatchedInline = false;
    boost::asio::post(mContext, [&] {
        running = mContext.get_executor().running_in_this_thread();
        bool dispatched = false;
        boost::asio::dispatch(mContext, [&dispatched] { dispatched = true; });
        dispatchedInline = dispatched;
        mContext.stop();
    });
    queue.Run();
    EXPECT_TRUE(running);
    EXPECT_TRUE(dispatchedInline);
}

TEST(AsioMainThreadQueue, ConstructedWhileTheLibraryIsStoppedConnectsNothing)
{
    boost::asio::io_context context;
    Vorn::AsioMainThreadQueue queue(context);
    EXPECT_EQ(context.poll(), 0u);
}

}  // namespace
