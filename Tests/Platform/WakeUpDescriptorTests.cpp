// The adaptor's wake-up descriptor, watched the way a poll-based event loop
// watches it.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "hesk/threads/MainThread.h"

namespace {

using hesk::threads::AsyncEventLoopAdaptor;

// Generous: only a broken wake-up ever waits this long.
constexpr int kWatchdogMilliSeconds = 30000;

// GoogleTest builds a new fixture for each test, on the thread that runs it, so that thread
// registers as the main thread and plays the event loop: poll, then run the queue.
class WakeUpDescriptor : public ::testing::Test {
protected:
    WakeUpDescriptor() : mAdaptor(hesk::threads::RegisterCurrentThreadAsMainThread()) {}

    // Asks without waiting, as a loop that has work of its own would.
    bool IsReadable() { return PollFor(0); }

    bool PollFor(int inMilliSeconds)
    {
        pollfd watched{mAdaptor->GetWakeUpDescriptor(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, inMilliSeconds);
        // A timeout returns 0 and a failed poll returns -1, and both count as not readable. Since
        // poll also returns 1 for a bare error or hang-up, the POLLIN bit is checked too.
        return ready == 1 && (watched.revents & POLLIN) != 0;
    }

    void RunQueue()
    {
        if (mAdaptor->CanRunQueuedCalls()) {
            mAdaptor->RunQueuedCalls();
        }
    }

    boost::shared_ptr<AsyncEventLoopAdaptor> mAdaptor;
};

TEST_F(WakeUpDescriptor, IsANonBlockingCloseOnExecDescriptorThatStartsUnreadable)
{
    const int descriptor = mAdaptor->GetWakeUpDescriptor();
    ASSERT_GE(descriptor, 0);
    // O_NONBLOCK is a file status flag and FD_CLOEXEC a descriptor flag, hence the two different
    // queries.
    EXPECT_NE(::fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(IsReadable());
}

TEST_F(WakeUpDescriptor, IsReadableWhileCallsWaitAndClearedWhenTheyRun)
{
    int runs = 0;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            mAdaptor->QueueCall([&runs] { ++runs; }, 0);
        }
    });
    // Once the worker has ended, all three calls are queued, so a poll that doesn't wait can't
    // come too early.
    worker.join();
    EXPECT_TRUE(IsReadable());
    EXPECT_TRUE(IsReadable());  // looking does not consume the signal

    RunQueue();
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(IsReadable());

    // Running an empty queue leaves it unreadable; the next call signals anew.
    RunQueue();
    EXPECT_FALSE(IsReadable());
    mAdaptor->QueueCall([&runs] { ++runs; }, 0);
    EXPECT_TRUE(IsReadable());
}

TEST_F(WakeUpDescriptor, CallQueuedWhileTheBatchRunsSignalsAgain)
{
    int laterRuns = 0;
    // The inner call joins the queue while the batch is running and must wait for the next one.
    // The first run therefore leaves laterRuns at 0 with one call queued.
    mAdaptor->QueueCall([&] { mAdaptor->QueueCall([&laterRuns] { ++laterRuns; }, 0); }, 0);
    RunQueue();
    EXPECT_EQ(laterRuns, 0);
    EXPECT_EQ(mAdaptor->QueuedCallCount(), 1u);
    EXPECT_TRUE(IsReadable());

    RunQueue();
    EXPECT_EQ(laterRuns, 1);
    EXPECT_FALSE(IsReadable());
}

TEST_F(WakeUpDescriptor, StaysReadableWhenAThrowingCallLeavesCallsBehind)
{
    int runs = 0;
    // The throwing call goes first, so the exception ends the batch with the counting call still
    // queued. If the descriptor were cleared then, a polling loop would sleep on pending work.
    mAdaptor->QueueCall([] { throw std::runtime_error("queued call failed"); }, 0);
    mAdaptor->QueueCall([&runs] { ++runs; }, 0);
    EXPECT_THROW(mAdaptor->RunQueuedCalls(), std::runtime_error);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(IsReadable());

    RunQueue();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(IsReadable());
}

TEST_F(WakeUpDescriptor, WakesALoopBlockedInPollForCallsQueuedOnWorkers)
{
    constexpr int kWorkers = 4;
    constexpr int kCallsPerWorker = 200;
    const std::thread::id mainThread = std::this_thread::get_id();
    // One slot per call, so a lost call shows as 0 and a repeated one as 2. Worker 2's call 5 uses
    // slot 2 * 200 + 5 = 405.
    std::vector<int> runsPerCall(kWorkers * kCallsPerWorker, 0);
    int runs = 0;
    int runsOffTheMainThread = 0;

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kCallsPerWorker; ++i) {
                const int index = w * kCallsPerWorker + i;
                // The index is captured by value because the worker's loop variable is gone by the
                // time the call runs.
                mAdaptor->QueueCall(
                    [&, index] {
                        ++runsPerCall[index];
                        ++runs;
                        runsOffTheMainThread += std::this_thread::get_id() != mainThread ? 1 : 0;
                    },
                    0);
            }
        });
    }
    // The loop: block until woken, run the queue, block again.
    bool timedOut = false;
    // Counts calls run, not wake-ups, since one wake-up can cover many calls.
    while (runs < kWorkers * kCallsPerWorker) {
        if (!PollFor(kWatchdogMilliSeconds)) {
            timedOut = true;
            break;
        }
        RunQueue();
    }
    // Join before the assertion: it returns on failure, and destroying a joinable std::thread
    // terminates the program.
    for (auto& worker : workers) {
        worker.join();
    }
    ASSERT_FALSE(timedOut) << "the loop was not woken; " << runs << " calls ran";
    EXPECT_EQ(runsOffTheMainThread, 0);
    for (std::size_t i = 0; i < runsPerCall.size(); ++i) {
        ASSERT_EQ(runsPerCall[i], 1) << "call " << i;
    }
    EXPECT_FALSE(IsReadable());
    EXPECT_EQ(mAdaptor->QueuedCallCount(), 0u);
}

TEST_F(WakeUpDescriptor, IsClosedWhenTheAdaptorIsDestroyed)
{
    const int descriptor = mAdaptor->GetWakeUpDescriptor();
    ASSERT_GE(descriptor, 0);
    // The fixture must hold the last reference here, or the descriptor would stay open.
    mAdaptor.reset();
    errno = 0;
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
