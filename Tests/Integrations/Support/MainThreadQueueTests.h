// The main thread's queue tests that every event-loop integration passes,
// written once over a Loop type that each integration's test program gives:
//
//   Loop()         a loop of the test's own, made before the library starts
//                  and gone after it stopped
//   MakeQueue()    the integration's main-thread queue on that loop
//   Run()          runs the loop until Quit; false if only its watchdog, a
//                  minute later, stopped it
//   Quit()         called inside the loop
//   Turn()         one turn of the loop without waiting: what is ready runs
//   kName          what runs the loop, which names the tests
//   kThrowEndsTheTurn
//                  whether the calls after one that throws wait for the next
//                  turn (a Qt pass may go on to them in the same turn)
//
// Each integration instantiates the suite with
// INSTANTIATE_TYPED_TEST_SUITE_P(Name, MainThreadQueue, Loop, LoopName).
#pragma once

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Integrations/Support/CrossThreadTraffic.h"
#include "VornMessaging.h"

namespace VornTest {

struct LoopName {
    template <typename Loop>
    static std::string GetName(int)
    {
        return Loop::kName;
    }
};

template <typename Loop>
class MainThreadQueue : public ::testing::Test {
protected:
    MainThreadQueue() { Vorn::Messaging::Initialize(); }
    ~MainThreadQueue() override
    {
        if (!mTerminated) {
            Vorn::Messaging::Terminate();
        }
    }

    void Terminate()
    {
        Vorn::Messaging::Terminate();
        mTerminated = true;
    }

    // Terminate, then check that it left nothing queued on the adaptor.
    void TerminateAndExpectNothingQueued()
    {
        const auto adaptor = Vorn::Messaging::MainThreadEventLoop();
        ASSERT_TRUE(adaptor);
        Terminate();
        EXPECT_EQ(adaptor->QueuedCallCount(), 0u);
        EXPECT_FALSE(Vorn::Messaging::MainThreadEventLoop());
    }

    Loop mLoop;  // before the library starts, after it stopped

private:
    bool mTerminated = false;
};

TYPED_TEST_SUITE_P(MainThreadQueue);

TYPED_TEST_P(MainThreadQueue, RunningLoopDeliversWorkersPostsAndCallsOnceEachOnTheMainThread)
{
    {
        const auto queue = this->mLoop.MakeQueue();
        CrossThreadTraffic traffic(4, 250, [this] { this->mLoop.Quit(); });

        traffic.Start();
        const bool quit = this->mLoop.Run();
        traffic.Join();

        EXPECT_TRUE(quit) << traffic.Arrivals() << " of " << traffic.Expected() << " arrived";
        EXPECT_EQ(traffic.Arrivals(), traffic.Expected());
        EXPECT_EQ(traffic.Problems(), "");
    }
    this->TerminateAndExpectNothingQueued();
}

TYPED_TEST_P(MainThreadQueue, WhatWasPostedBeforeATurnRunsInThatTurn)
{
    const auto queue = this->mLoop.MakeQueue();
    CrossThreadTraffic traffic(1, 3, nullptr);
    traffic.Start();
    traffic.Join();

    this->mLoop.Turn();
    EXPECT_EQ(traffic.Arrivals(), traffic.Expected());
    EXPECT_EQ(traffic.Problems(), "");

    // The queue is watched again: a later post wakes the next turn too.
    int runs = 0;
    OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
    this->mLoop.Turn();
    EXPECT_EQ(runs, 1);
}

TYPED_TEST_P(MainThreadQueue, ThrowingCallIsContainedAndTheCallsAfterItStillRun)
{
    FailureCapture failures;
    const auto queue = this->mLoop.MakeQueue();
    int runs = 0;
    OnAWorker([&runs] {
        Vorn::AsyncCallFromMainThread([] { throw std::runtime_error("queued call failed"); });
        Vorn::AsyncCallFromMainThread([&runs] { ++runs; });
    });

    this->mLoop.Turn();
    EXPECT_EQ(failures.Count(), 1);
    if (TypeParam::kThrowEndsTheTurn) {
        EXPECT_EQ(runs, 0);
    }

    this->mLoop.Turn();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(failures.Count(), 1);
}

TYPED_TEST_P(MainThreadQueue, DestroyedQueueRunsNothingMoreAndTerminateRunsWhatWaits)
{
    int runs = 0;
    {
        const auto queue = this->mLoop.MakeQueue();
        // Signalled before the queue goes, so a wake-up may be on its way.
        OnAWorker([&runs] { Vorn::AsyncCallFromMainThread([&runs] { ++runs; }); });
    }
    this->mLoop.Turn();
    EXPECT_EQ(runs, 0);

    this->Terminate();
    EXPECT_EQ(runs, 1);
}

REGISTER_TYPED_TEST_SUITE_P(MainThreadQueue,
                            RunningLoopDeliversWorkersPostsAndCallsOnceEachOnTheMainThread,
                            WhatWasPostedBeforeATurnRunsInThatTurn,
                            ThrowingCallIsContainedAndTheCallsAfterItStillRun,
                            DestroyedQueueRunsNothingMoreAndTerminateRunsWhatWaits);

}  // namespace VornTest
