// The main thread's queue run by a real boost::asio::io_context.
#include <chrono>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "Integrations/Support/MainThreadQueueTests.h"
#include "VornMessaging.h"
#include "VornMessagingAsio/AsioMainThreadQueue.h"

namespace VornTest {
namespace {

// Only a loop that was never woken waits this long.
constexpr std::chrono::seconds kWatchdog{60};

// A turn is one handler: the queue's own runs every call that waits, and a
// call that throws leaves it, so the calls after it wait for the next.
class AsioLoop {
public:
    static constexpr const char* kName = "IoContext";
    static constexpr bool kThrowEndsTheTurn = true;

    Vorn::AsioMainThreadQueue MakeQueue() { return Vorn::AsioMainThreadQueue(mContext); }

    bool Run()
    {
        bool timedOut = false;
        boost::asio::steady_timer watchdog(mContext, kWatchdog);
        watchdog.async_wait([&](const boost::system::error_code& inError) {
            if (!inError) {
                timedOut = true;
                mContext.stop();
            }
        });
        mContext.run();
        return !timedOut;
    }
    void Quit() { mContext.stop(); }
    void Turn()
    {
        mContext.restart();
        mContext.poll_one();
    }

    boost::asio::io_context mContext;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Asio, MainThreadQueue, AsioLoop, LoopName);

using AsioMainThreadQueueTest = MainThreadQueue<AsioLoop>;

TEST_F(AsioMainThreadQueueTest, HandlersThatRunRunsSeeTheirContextRunningAsUnderRun)
{
    Vorn::AsioMainThreadQueue queue(mLoop.mContext);
    bool running = false;
    bool dispatchedInline = false;
    boost::asio::post(mLoop.mContext, [&] {
        running = mLoop.mContext.get_executor().running_in_this_thread();
        bool dispatched = false;
        boost::asio::dispatch(mLoop.mContext, [&dispatched] { dispatched = true; });
        dispatchedInline = dispatched;
        mLoop.mContext.stop();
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
}  // namespace VornTest
