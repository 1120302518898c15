// The main thread's queue run by a real GLib main context and main loop.
#include <stdexcept>

#include <glib.h>
#include <gtest/gtest.h>

#include "Integrations/Support/MainThreadQueueTests.h"
#include "VornMessaging.h"
#include "VornMessagingGLib/GLibMainThreadQueue.h"

namespace VornTest {
namespace {

// Only a loop that was never woken waits this long.
constexpr guint kWatchdogSeconds = 60;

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

// A context of the test's own, so nothing that GLib or another test attached
// to the default context runs in between. A turn is one iteration.
class GLibLoop {
public:
    static constexpr const char* kName = "MainContext";
    static constexpr bool kThrowEndsTheTurn = true;

    GLibLoop() : mContext(g_main_context_new()), mLoop(g_main_loop_new(mContext, FALSE)) {}
    ~GLibLoop()
    {
        g_main_loop_unref(mLoop);
        g_main_context_unref(mContext);
    }
    GLibLoop(const GLibLoop&) = delete;
    GLibLoop& operator=(const GLibLoop&) = delete;

    Vorn::GLibMainThreadQueue MakeQueue() { return Vorn::GLibMainThreadQueue(mContext); }

    bool Run()
    {
        Watchdog watchdog{mLoop, false};
        GSource* source = g_timeout_source_new_seconds(kWatchdogSeconds);
        g_source_set_callback(source, &WatchdogFired, &watchdog, nullptr);
        g_source_attach(source, mContext);
        g_main_loop_run(mLoop);
        g_source_destroy(source);
        g_source_unref(source);
        return !watchdog.mFired;
    }
    void Quit() { g_main_loop_quit(mLoop); }
    void Turn() { Iterate(); }

    // One iteration without blocking; true if a source was dispatched.
    bool Iterate() { return g_main_context_iteration(mContext, FALSE) != FALSE; }

private:
    GMainContext* const mContext;
    GMainLoop* const mLoop;
};

INSTANTIATE_TYPED_TEST_SUITE_P(GLib, MainThreadQueue, GLibLoop, LoopName);

using GLibMainThreadQueueTest = MainThreadQueue<GLibLoop>;

// The queue's source is dispatched only while calls wait on it, and not at
// all once the queue is gone, even for a call signalled before it went.
TEST_F(GLibMainThreadQueueTest, SourceIsDispatchedOnlyWhileCallsWait)
{
    {
        const auto queue = mLoop.MakeQueue();
        EXPECT_FALSE(mLoop.Iterate());  // nothing waits

        CrossThreadTraffic traffic(1, 3, nullptr);
        traffic.Start();
        traffic.Join();
        EXPECT_TRUE(mLoop.Iterate());
        EXPECT_EQ(traffic.Arrivals(), traffic.Expected());
        EXPECT_FALSE(mLoop.Iterate());

        int runs = 0;
        OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
        EXPECT_TRUE(mLoop.Iterate());
        EXPECT_EQ(runs, 1);

        // A call that throws ends its iteration; the source is dispatched
        // again for the calls after it.
        FailureCapture failures;
        OnAWorker([&runs] {
            Vorn::AsyncCallFromMainThread([] { throw std::runtime_error("queued call failed"); });
            Vorn::AsyncCallFromMainThread([&runs] { ++runs; });
        });
        EXPECT_TRUE(mLoop.Iterate());
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(mLoop.Iterate());
        EXPECT_EQ(runs, 2);

        OnAWorker([] { Vorn::AsyncCallFromMainThread([] {}); });
    }
    EXPECT_FALSE(mLoop.Iterate());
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
}  // namespace VornTest
