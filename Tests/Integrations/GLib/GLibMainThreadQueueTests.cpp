// The main thread's queue run by a real GLib main context and main loop.
#include <stdexcept>

#include <glib.h>
#include <gtest/gtest.h>

#include "Integrations/Support/CrossThreadTraffic.h"
#include "VornMessaging.h"
#include "VornMessagingGLib/GLibMainThreadQueue.h"

namespace {

using VornTest::CrossThreadTraffic;
using VornTest::OnAWorker;

// Only a loop that was never woken waits this long.
constexpr guint kWatchdogSeconds = 60;

// Each test iterates a context of its own, so nothing that GLib or another
// test attached to the default context runs in between.
class GLibMainThreadQueueTest : public ::testing::Test {
protected:
    GLibMainThreadQueueTest() : mContext(g_main_context_new()) { Vorn::Messaging::Initialize(); }
    ~GLibMainThreadQueueTest() override
    {
        if (!mTerminated) {
            Vorn::Messaging::Terminate();
        }
        g_main_context_unref(mContext);
    }

    // One iteration without blocking; true if a source was dispatched.
    bool Iterate() { return g_main_context_iteration(mContext, FALSE) != FALSE; }

    void TerminateAndExpectNothingQueued()
    {
        const auto adaptor = Vorn::Messaging::MainThreadEventLoop();
        ASSERT_TRUE(adaptor);
        Vorn::Messaging::Terminate();
        mTerminated = true;
        EXPECT_EQ(adaptor->QueuedCallCount(), 0u);
        EXPECT_FALSE(Vorn::Messaging::MainThreadEventLoop());
    }

    GMainContext* mContext;
    bool mTerminated = false;
};

struct Watchdog {
    GMainLoop* mLoop;
    bool mFired;
};

gboolean WatchdogFired(gpointer inWatchdog)
{
    auto* watchdog = static_cast<Watchdog*>(inWatchdog);
    watchdog->mFired = true;
    g_main_loop_quit(watchdog->mLoop);
    return G_SOURCE_REMOVE;
}

TEST_F(GLibMainThreadQueueTest, RunningLoopDeliversWorkersPostsAndCallsOnceEachOnTheMainThread)
{
    GMainLoop* loop = g_main_loop_new(mContext, FALSE);
    Watchdog watchdog{loop, false};
    GSource* watchdogSource = g_timeout_source_new_seconds(kWatchdogSeconds);
    g_source_set_callback(watchdogSource, &WatchdogFired, &watchdog, nullptr);
    g_source_attach(watchdogSource, mContext);
    {
        Vorn::GLibMainThreadQueue queue(mContext);
        CrossThreadTraffic traffic(4, 250, [loop] { g_main_loop_quit(loop); });

        traffic.Start();
        g_main_loop_run(loop);
        traffic.Join();

        EXPECT_FALSE(watchdog.mFired)
            << traffic.Arrivals() << " of " << traffic.Expected() << " arrived";
        EXPECT_EQ(traffic.Arrivals(), traffic.Expected());
        EXPECT_EQ(traffic.Problems(), "");
    }
    g_source_destroy(watchdogSource);
    g_source_unref(watchdogSource);
    g_main_loop_unref(loop);
    TerminateAndExpectNothingQueued();
}

TEST_F(GLibMainThreadQueueTest, WhatWasPostedBeforeAnIterationRunsInThatIteration)
{
    Vorn::GLibMainThreadQueue queue(mContext);
    EXPECT_FALSE(Iterate());  // nothing waits: the source is not dispatched

    CrossThreadTraffic traffic(1, 3, nullptr);
    traffic.Start();
    traffic.Join();
    EXPECT_TRUE(Iterate());
    EXPECT_EQ(traffic.Arrivals(), traffic.Expected());
    EXPECT_EQ(traffic.Problems(), "");
    EXPECT_FALSE(Iterate());

    int runs = 0;
    OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
    EXPECT_TRUE(Iterate());
    EXPECT_EQ(runs, 1);
}

TEST_F(GLibMainThreadQueueTest, ThrowingCallIsContainedAndTheCallsAfterItRunInTheNextIteration)
{
    VornTest::FailureCapture failures;
    Vorn::GLibMainThreadQueue queue(mContext);
    int runs = 0;
    OnAWorker([&runs] {
        Vorn::AsyncCallFromMainThread([] { throw std::runtime_error("queued call failed"); });
        Vorn::AsyncCallFromMainThread([&runs] { ++runs; });
    });

    EXPECT_TRUE(Iterate());
    EXPECT_EQ(failures.Count(), 1);
    EXPECT_EQ(runs, 0);

    EXPECT_TRUE(Iterate());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(failures.Count(), 1);
}

TEST_F(GLibMainThreadQueueTest, DestroyedQueueRunsNothingMoreAndTerminateRunsWhatWaits)
{
    int runs = 0;
    {
        Vorn::GLibMainThreadQueue queue(mContext);
        OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
    }
    EXPECT_FALSE(Iterate());
    EXPECT_EQ(runs, 0);

    Vorn::Messaging::Terminate();
    mTerminated = true;
    EXPECT_EQ(runs, 1);
}

TEST(GLibMainThreadQueue, ConstructedWhileTheLibraryIsStoppedConnectsNothing)
{
    GMainContext* context = g_main_context_new();
    {
        Vorn::GLibMainThreadQueue queue(context);
        EXPECT_FALSE(g_main_context_iteration(context, FALSE));
    }
    g_main_context_unref(context);
}

}  // namespace
