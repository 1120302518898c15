// The adaptor's queue: the order in which calls run (nested runs, throwing
// calls), user code kept away from the queue's lock, the cost of a throwing
// call, and the queue's length.
#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "Support/Latch.h"
#include "hesk/TestHooks.h"
#include "hesk/threads/MainThread.h"

namespace {

using hesk::threads::AsyncEventLoopAdaptor;
using Names = std::vector<std::string>;

// What one queued call does when it runs, in this order: it is recorded,
// queues the calls named in mQueues, runs the queue again (a nested run,
// catching and recording what that run throws), and throws.
struct Script {
    Names mQueues;
    bool mRunsNested = false;
    bool mThrows = false;
};

struct OrderCase {
    const char* mName;
    Names mQueued;                           // queued before the first run
    std::map<std::string, Script> mScripts;  // calls not named here only record
    Names mFirstRun;                         // recorded by the first run
    bool mFirstRunThrows;
    std::size_t mLeftQueued;  // QueuedCallCount after the first run
    Names mSecondRun;         // recorded by the run after it
};

void PrintTo(const OrderCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class QueueOrder : public ::testing::TestWithParam<OrderCase> {
protected:
    QueueOrder() : mAdaptor(hesk::threads::RegisterCurrentThreadAsMainThread()) {}

    void Queue(const std::string& inName)
    {
        mAdaptor->QueueCall([this, inName] { Run(inName); }, 0);
    }

    void Run(const std::string& inName)
    {
        mRan.push_back(inName);
        const auto found = GetParam().mScripts.find(inName);
        if (found == GetParam().mScripts.end()) {
            return;
        }
        const Script& script = found->second;
        for (const std::string& name : script.mQueues) {
            Queue(name);
        }
        if (script.mRunsNested) {
            try {
                mAdaptor->RunQueuedCalls();
            } catch (const std::runtime_error&) {
                mRan.push_back("(" + inName + " caught)");
            }
        }
        if (script.mThrows) {
            throw std::runtime_error(inName);
        }
    }

    // Runs the queue once; true if the run threw.
    bool RunOnce()
    {
        try {
            mAdaptor->RunQueuedCalls();
        } catch (const std::runtime_error&) {
            return true;
        }
        return false;
    }

    boost::shared_ptr<AsyncEventLoopAdaptor> mAdaptor;
    Names mRan;
};

TEST_P(QueueOrder, CallsRunInTheOrderInWhichTheyWereQueued)
{
    const OrderCase& order = GetParam();
    for (const std::string& name : order.mQueued) {
        Queue(name);
    }
    EXPECT_EQ(RunOnce(), order.mFirstRunThrows);
    EXPECT_EQ(mRan, order.mFirstRun);
    EXPECT_EQ(mAdaptor->QueuedCallCount(), order.mLeftQueued);

    mRan.clear();
    EXPECT_FALSE(RunOnce());
    EXPECT_EQ(mRan, order.mSecondRun);
    EXPECT_EQ(mAdaptor->QueuedCallCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, QueueOrder,
    ::testing::Values(OrderCase{"NestedRunGoesOnWithTheOuterBatchFirst",
                                {"0", "1", "2", "3", "4"},
                                {{"1", {{"5", "6", "7"}, true, false}}},
                                {"0", "1", "2", "3", "4", "5", "6", "7"},
                                false,
                                0,
                                {}},
                      OrderCase{"CallsQueuedDuringANestedRunWaitForTheNextRun",
                                {"0", "1", "2"},
                                {{"1", {{"5"}, true, false}}, {"2", {{"8"}, false, false}}},
                                {"0", "1", "2", "5"},
                                false,
                                1,
                                {"8"}},
                      OrderCase{"NestedRunWithNothingQueuedSinceLeavesTheBatchToTheOuterRun",
                                {"0", "1", "2"},
                                {{"1", {{}, true, false}}},
                                {"0", "1", "2"},
                                false,
                                0,
                                {}},
                      OrderCase{"CallsLeftByAThrowingCallRunBeforeThoseQueuedDuringTheRun",
                                {"A", "B", "T", "C", "D"},
                                {{"B", {{"X", "Y"}, false, false}}, {"T", {{"Z"}, false, true}}},
                                {"A", "B", "T"},
                                true,
                                5,
                                {"C", "D", "X", "Y", "Z"}},
                      OrderCase{"ThrowInANestedRunLeavesTheRestOfBothBatchesQueuedInOrder",
                                {"0", "1", "2", "T", "3", "4"},
                                {{"1", {{"5"}, true, false}}, {"T", {{}, false, true}}},
                                {"0", "1", "2", "T", "(1 caught)"},
                                false,
                                3,
                                {"3", "4", "5"}},
                      OrderCase{"ThrowInANestedRunLeavesTheOuterRunThrowingToo",
                                {"0", "N", "1", "T", "2"},
                                {{"N", {{"6"}, true, true}}, {"T", {{"7"}, false, true}}},
                                {"0", "N", "1", "T", "(N caught)"},
                                true,
                                3,
                                {"2", "6", "7"}}),
    [](const ::testing::TestParamInfo<OrderCase>& inInfo) {
        return std::string(inInfo.param.mName);
    });

// Reports whether the adaptor's lock is held at the moment its Check runs:
// another thread asks the adaptor for its count, which waits for the lock.
class LockProbe {
public:
    explicit LockProbe(AsyncEventLoopAdaptor* inAdaptor) : mAdaptor(inAdaptor) {}
    ~LockProbe()
    {
        for (std::future<std::size_t>& late : mLate) {
            late.wait();
        }
    }
    LockProbe(const LockProbe&) = delete;
    LockProbe& operator=(const LockProbe&) = delete;

    void Check(const char* inWhat)
    {
        if (!mArmed) {
            return;
        }
        ++mChecks;
        std::future<std::size_t> answer =
            std::async(std::launch::async, [this] { return mAdaptor->QueuedCallCount(); });
        // Generous: only a lock held by this thread makes the other one wait
        // this long.
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            mUnderLock.push_back(inWhat);
            mArmed = false;  // one finding is enough
            mLate.push_back(std::move(answer));
        }
    }

    void Arm() { mArmed = true; }
    void Disarm() { mArmed = false; }
    int Checks() const { return mChecks; }
    const Names& UnderLock() const { return mUnderLock; }

private:
    AsyncEventLoopAdaptor* mAdaptor;
    bool mArmed = false;
    int mChecks = 0;
    Names mUnderLock;
    std::vector<std::future<std::size_t>> mLate;
};

// A function object small enough for boost::function's own buffer, so that
// moving the boost::function copies it: each copy, move, run and destruction
// is user code that asks the probe.
class ProbedCall {
public:
    ProbedCall(LockProbe* inProbe, bool inThrows) : mProbe(inProbe), mThrows(inThrows) {}
    ProbedCall(const ProbedCall& inOther) : mProbe(inOther.mProbe), mThrows(inOther.mThrows)
    {
        mProbe->Check("copy");
    }
    ProbedCall(ProbedCall&& inOther) noexcept : mProbe(inOther.mProbe), mThrows(inOther.mThrows)
    {
        mProbe->Check("move");
    }
    ProbedCall& operator=(const ProbedCall&) = delete;
    ~ProbedCall() { mProbe->Check("destruction"); }

    void operator()() const
    {
        mProbe->Check("run");
        if (mThrows) {
            throw std::runtime_error("probed call failed");
        }
    }

private:
    LockProbe* mProbe;
    bool mThrows;
};

struct UserCodeCase {
    const char* mName;
    void (*mExercise)(AsyncEventLoopAdaptor& ioAdaptor, LockProbe& ioProbe);
};

void PrintTo(const UserCodeCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class UserCodeOutsideTheLock : public ::testing::TestWithParam<UserCodeCase> {};

TEST_P(UserCodeOutsideTheLock, NoCopyMoveRunOrDestructionOfACallRunsUnderTheQueuesLock)
{
    boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    LockProbe probe(adaptor.get());
    GetParam().mExercise(*adaptor, probe);
    probe.Arm();
    adaptor.reset();  // destroys whatever is still queued
    probe.Disarm();
    EXPECT_GT(probe.Checks(), 0);
    EXPECT_EQ(probe.UnderLock(), Names{});
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UserCodeOutsideTheLock,
    ::testing::Values(UserCodeCase{"QueueingManyCalls",
                                   [](AsyncEventLoopAdaptor& ioAdaptor, LockProbe& ioProbe) {
                                       // Enough calls for any growing buffer to grow.
                                       const boost::function<void()> call =
                                           ProbedCall(&ioProbe, false);
                                       ioProbe.Arm();
                                       for (int i = 0; i < 40; ++i) {
                                           ioAdaptor.QueueCall(call, 0);
                                       }
                                   }},
                      UserCodeCase{"QueueingMovedCalls",
                                   [](AsyncEventLoopAdaptor& ioAdaptor, LockProbe& ioProbe) {
                                       ioProbe.Arm();
                                       for (int i = 0; i < 40; ++i) {
                                           boost::function<void()> call =
                                               ProbedCall(&ioProbe, false);
                                           ioAdaptor.QueueMovedCall(std::move(call), 0);
                                       }
                                   }},
                      UserCodeCase{"RunningCalls",
                                   [](AsyncEventLoopAdaptor& ioAdaptor, LockProbe& ioProbe) {
                                       const boost::function<void()> call =
                                           ProbedCall(&ioProbe, false);
                                       for (int i = 0; i < 3; ++i) {
                                           ioAdaptor.QueueCall(call, 0);
                                       }
                                       ioProbe.Arm();
                                       ioAdaptor.RunQueuedCalls();
                                   }},
                      UserCodeCase{"PuttingBackTheCallsAfterAThrowingOne",
                                   [](AsyncEventLoopAdaptor& ioAdaptor, LockProbe& ioProbe) {
                                       ioAdaptor.QueueCall(ProbedCall(&ioProbe, true), 0);
                                       const boost::function<void()> call =
                                           ProbedCall(&ioProbe, false);
                                       for (int i = 0; i < 3; ++i) {
                                           ioAdaptor.QueueCall(call, 0);
                                       }
                                       ioProbe.Arm();
                                       EXPECT_THROW(ioAdaptor.RunQueuedCalls(), std::runtime_error);
                                       ioAdaptor.QueueCall(call, 0);
                                       ioAdaptor.RunQueuedCalls();
                                   }},
                      UserCodeCase{"SettingAndCallingTheWakeUpHandler",
                                   [](AsyncEventLoopAdaptor& ioAdaptor, LockProbe& ioProbe) {
                                       ioProbe.Arm();
                                       ioAdaptor.SetWakeUpHandler(ProbedCall(&ioProbe, false));
                                       ioAdaptor.QueueCall([] {}, 0);
                                       ioAdaptor.RunQueuedCalls();
                                       ioAdaptor.QueueCall([] {}, 0);
                                       ioAdaptor.SetWakeUpHandler(boost::function<void()>());
                                   }}),
    [](const ::testing::TestParamInfo<UserCodeCase>& inInfo) {
        return std::string(inInfo.param.mName);
    });

// Counts the copies and moves of the function objects it is part of.
class CopyCountingCall {
public:
    CopyCountingCall(std::size_t* ioCopies, bool inThrows) : mCopies(ioCopies), mThrows(inThrows) {}
    CopyCountingCall(const CopyCountingCall& inOther)
        : mCopies(inOther.mCopies), mThrows(inOther.mThrows)
    {
        ++*mCopies;
    }
    CopyCountingCall& operator=(const CopyCountingCall&) = delete;

    void operator()() const
    {
        if (mThrows) {
            throw std::runtime_error("one in ten fails");
        }
    }

private:
    std::size_t* mCopies;
    bool mThrows;
};

TEST(AdaptorQueue, AThrowingCallCostsTheSameWhateverTheNumberOfCallsLeft)
{
    // Copies of the queued function objects per call, once all have run, for
    // a short and a long queue where one call in ten throws: moving the calls
    // left behind a throwing one would grow with the length of the queue.
    auto copiesPerCall = [](std::size_t inCalls) {
        const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
            hesk::threads::RegisterCurrentThreadAsMainThread();
        std::size_t copies = 0;
        for (std::size_t i = 0; i < inCalls; ++i) {
            const boost::function<void()> call = CopyCountingCall(&copies, i % 10 == 5);
            copies = 0;  // only the queue's own copies count
            adaptor->QueueCall(call, 0);
        }
        copies = 0;
        bool threw = true;
        while (threw) {
            threw = false;
            try {
                adaptor->RunQueuedCalls();
            } catch (const std::runtime_error&) {
                threw = true;
            }
        }
        EXPECT_EQ(adaptor->QueuedCallCount(), 0u);
        return static_cast<double>(copies) / static_cast<double>(inCalls);
    };
    const double shortQueue = copiesPerCall(100);
    const double longQueue = copiesPerCall(5000);
    EXPECT_LE(longQueue, 1.0);
    EXPECT_LE(longQueue, shortQueue + 0.01);
}

TEST(AdaptorQueue, MovedCallsTakeTheirPlaceAmongCopiedOnesAndLeaveNothingWithTheCaller)
{
    const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    Names ran;
    // Every call shares this state, so its count tells how many copies of
    // the calls are alive.
    const auto state = boost::make_shared<int>(0);
    const auto make = [&](const char* inName) {
        return boost::function<void()>([&ran, state, inName] { ran.push_back(inName); });
    };
    boost::function<void()> copied = make("copied 1");
    boost::function<void()> moved = make("moved 1");
    adaptor->QueueCall(copied, 0);
    adaptor->QueueMovedCall(std::move(moved), 0);
    EXPECT_FALSE(copied.empty());
    EXPECT_TRUE(moved.empty());
    copied.clear();
    std::thread worker([&] {
        boost::function<void()> fromWorker = make("moved 2");
        adaptor->QueueMovedCall(std::move(fromWorker), 0);
        EXPECT_TRUE(fromWorker.empty());
        adaptor->QueueCall(make("copied 2"), 0);
        boost::function<void()> empty;
        adaptor->QueueMovedCall(std::move(empty), 0);  // ignored
    });
    worker.join();
    EXPECT_EQ(adaptor->QueuedCallCount(), 4u);
    EXPECT_EQ(state.use_count(), 5) << "the queue holds one copy of each call, the caller none";

    adaptor->RunQueuedCalls();
    EXPECT_EQ(ran, (Names{"copied 1", "moved 1", "moved 2", "copied 2"}));
    EXPECT_EQ(state.use_count(), 1) << "each call is destroyed once it has run";
    adaptor->RunQueuedCalls();
    EXPECT_EQ(ran.size(), 4u);
}

TEST(AdaptorQueue, AMovedCallThatCannotBeQueuedStaysWithTheCaller)
{
    const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    int runs = 0;
    boost::function<void()> call = [&runs] { ++runs; };
    // A new adaptor has no segment yet: the first call needs one.
    hesk::testing::FailNextSmallBlockAllocations(1);
    EXPECT_THROW(adaptor->QueueMovedCall(std::move(call), 0), std::bad_alloc);
    hesk::testing::FailNextSmallBlockAllocations(0);
    EXPECT_EQ(adaptor->QueuedCallCount(), 0u);
    ASSERT_FALSE(call.empty());
    adaptor->QueueMovedCall(std::move(call), 0);
    adaptor->RunQueuedCalls();
    EXPECT_EQ(runs, 1);
}

// An adaptor of a host's own that implements only the copying QueueCall.
class CopyingAdaptor : public AsyncEventLoopAdaptor {
public:
    void QueueCall(const boost::function<void()>& inCall, int) override
    {
        mQueued.push_back(inCall);
    }
    bool CanRunQueuedCalls() override { return false; }
    void RunQueuedCalls() override {}
    void SetWakeUpHandler(const boost::function<void()>&) override {}
    std::size_t QueuedCallCount() override { return mQueued.size(); }
    int GetWakeUpDescriptor() override { return -1; }
    std::size_t HighestQueuedCallCount() override { return mQueued.size(); }

    std::vector<boost::function<void()>> mQueued;
};

TEST(AdaptorQueue, AnAdaptorWithoutItsOwnMovingQueueCallGetsACopyAndTheCallerIsLeftEmpty)
{
    CopyingAdaptor adaptor;
    int runs = 0;
    boost::function<void()> call = [&runs] { ++runs; };
    adaptor.QueueMovedCall(std::move(call), 0);
    EXPECT_TRUE(call.empty());
    ASSERT_EQ(adaptor.mQueued.size(), 1u);
    adaptor.mQueued.front()();
    EXPECT_EQ(runs, 1);
}

TEST(AdaptorQueue, HighestQueuedCallCountKeepsTheLongestQueueSeenAndIsReadableOnAnyThread)
{
    const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    EXPECT_EQ(adaptor->HighestQueuedCallCount(), 0u);
    std::thread([&] {
        for (int i = 0; i < 7; ++i) {
            adaptor->QueueCall([] {}, 0);
        }
    }).join();
    EXPECT_EQ(adaptor->QueuedCallCount(), 7u);
    adaptor->RunQueuedCalls();
    adaptor->QueueCall([] {}, 0);
    EXPECT_EQ(adaptor->QueuedCallCount(), 1u);
    std::size_t seenOnWorker = 0;
    std::thread([&] { seenOnWorker = adaptor->HighestQueuedCallCount(); }).join();
    EXPECT_EQ(seenOnWorker, 7u);

    // Calls that a throwing call gives back count again.
    adaptor->RunQueuedCalls();
    adaptor->QueueCall([] { throw std::runtime_error("first fails"); }, 0);
    for (int i = 0; i < 9; ++i) {
        adaptor->QueueCall([] {}, 0);
    }
    EXPECT_EQ(adaptor->HighestQueuedCallCount(), 10u);
    EXPECT_THROW(adaptor->RunQueuedCalls(), std::runtime_error);
    EXPECT_EQ(adaptor->QueuedCallCount(), 9u);
    EXPECT_EQ(adaptor->HighestQueuedCallCount(), 10u);
}

TEST(AdaptorQueue, ARunOnAnotherThreadDuringARunRunsTheWaitingCallsAndLeavesTheBatchAlone)
{
    const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    const std::thread::id mainThread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> ran;  // name, ran on the main thread
    auto record = [&](const std::string& inName) {
        std::lock_guard<std::mutex> lock(mutex);
        ran.emplace_back(inName, std::this_thread::get_id() == mainThread);
    };
    VornTest::Latch batchRunning;
    VornTest::Latch otherRunDone;
    adaptor->QueueCall(
        [&] {
            record("A");
            batchRunning.CountDown();
            otherRunDone.Wait();
        },
        0);
    adaptor->QueueCall([&] { record("D"); }, 0);
    std::thread other([&] {
        batchRunning.Wait();
        adaptor->QueueCall([&] { record("B"); }, 0);
        adaptor->QueueCall([&] { record("C"); }, 0);
        adaptor->RunQueuedCalls();
        otherRunDone.CountDown();
    });
    adaptor->RunQueuedCalls();
    other.join();

    const std::vector<std::pair<std::string, bool>> expected = {
        {"A", true}, {"B", false}, {"C", false}, {"D", true}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(adaptor->QueuedCallCount(), 0u);
}

TEST(AdaptorQueue, AfterABurstHasRunTheQueueKeepsNoMemoryForIt)
{
    constexpr std::size_t kBurst = 100000;
    const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    adaptor->QueueCall([] {}, 0);  // the allocator's lists of this thread are warm
    adaptor->RunQueuedCalls();
    const std::size_t before = hesk::testing::SmallBlockChunkBytes();

    std::size_t runs = 0;
    std::thread([&] {
        for (std::size_t i = 0; i < kBurst; ++i) {
            adaptor->QueueCall([&runs] { ++runs; }, 0);
        }
    }).join();
    EXPECT_EQ(adaptor->QueuedCallCount(), kBurst);
    EXPECT_EQ(adaptor->HighestQueuedCallCount(), kBurst);
    const std::size_t during = hesk::testing::SmallBlockChunkBytes();
    adaptor->RunQueuedCalls();
    EXPECT_EQ(runs, kBurst);

    if (during == 0) {
        GTEST_SKIP() << "this build hands small blocks to malloc";
    }
    EXPECT_GE(during, kBurst * 32);  // the burst alone needs that much
    // What is left: this thread's lists of free blocks and the spare chunks
    // (four for each of the two sizes a queued call uses), against over 4 MB
    // that the burst took.
    EXPECT_LE(hesk::testing::SmallBlockChunkBytes(), before + 16 * 64 * 1024);
}

// What MainThread.h promises a queued call holds: a seventh of a 256-byte
// segment, about 37 bytes, for a function object that boost::function keeps
// inside itself; nothing else grows with the queue.
TEST(AdaptorQueue, AQueuedCallHoldsASeventhOfASegment)
{
    constexpr std::size_t kBurst = 400000;
    const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    adaptor->QueueCall([] {}, 0);
    adaptor->RunQueuedCalls();
    const std::size_t before = hesk::testing::SmallBlockChunkBytes();
    std::size_t runs = 0;
    for (std::size_t i = 0; i < kBurst; ++i) {
        adaptor->QueueCall([&runs] { ++runs; }, 0);
    }
    const std::size_t during = hesk::testing::SmallBlockChunkBytes();
    adaptor->RunQueuedCalls();
    EXPECT_EQ(runs, kBurst);
    if (during == 0) {
        GTEST_SKIP() << "this build hands small blocks to malloc";
    }
    // Whole 64 KiB chunks are counted, and the chunks that an earlier burst
    // left spare may serve part of this one: a few chunks either way.
    const double bytesPerCall = static_cast<double>(during - before) / kBurst;
    const double slack = 8 * 65536.0 / kBurst;
    EXPECT_GE(bytesPerCall, 256.0 / 7 - slack);
    EXPECT_LE(bytesPerCall, 256.0 / 7 + slack);
}

// Small-block allocations are made to fail while calls are queued: a call
// that finds a spare segment waiting queues all the same, one that needs a
// new segment throws.
TEST(AdaptorQueue, ABacklogThatComesBackFindsItsSegmentsAndAQuietRunLetsThemGo)
{
    constexpr int kBacklog = 1000;  // over a hundred segments
    const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    int runs = 0;
    const auto queueBacklog = [&] {
        for (int i = 0; i < kBacklog; ++i) {
            adaptor->QueueCall([&runs] { ++runs; }, 0);
        }
    };
    queueBacklog();
    adaptor->RunQueuedCalls();
    queueBacklog();
    adaptor->RunQueuedCalls();

    hesk::testing::FailNextSmallBlockAllocations(1);
    EXPECT_NO_THROW(queueBacklog()) << "the third backlog allocates nothing";
    hesk::testing::FailNextSmallBlockAllocations(0);
    adaptor->RunQueuedCalls();
    EXPECT_EQ(runs, 3 * kBacklog);

    // One quiet run, and the segments beyond the few always kept are gone.
    adaptor->QueueCall([&runs] { ++runs; }, 0);
    adaptor->RunQueuedCalls();
    hesk::testing::FailNextSmallBlockAllocations(1);
    EXPECT_THROW(queueBacklog(), std::bad_alloc);
    hesk::testing::FailNextSmallBlockAllocations(0);
    adaptor->RunQueuedCalls();
    EXPECT_GT(runs, 3 * kBacklog + 1);
    EXPECT_LT(runs, 4 * kBacklog + 1);
    EXPECT_EQ(adaptor->QueuedCallCount(), 0u);
}

}  // namespace

namespace {

// A function object whose copy (the one the queue makes) tells that it has
// begun and then waits to be let go: the queue is run while it is half in.
class SlowlyCopiedCall {
public:
    SlowlyCopiedCall(const bool* inArmed, VornTest::Latch* ioCopying, VornTest::Latch* ioLetGo,
                     Names* ioRan)
        : mArmed(inArmed), mCopying(ioCopying), mLetGo(ioLetGo), mRan(ioRan)
    {
    }
    SlowlyCopiedCall(const SlowlyCopiedCall& inOther)
        : mArmed(inOther.mArmed),
          mCopying(inOther.mCopying),
          mLetGo(inOther.mLetGo),
          mRan(inOther.mRan)
    {
        if (*mArmed) {
            mCopying->CountDown();
            mLetGo->Wait();
        }
    }
    SlowlyCopiedCall& operator=(const SlowlyCopiedCall&) = delete;

    void operator()() const { mRan->push_back("slow"); }

private:
    const bool* mArmed;
    VornTest::Latch* mCopying;
    VornTest::Latch* mLetGo;
    Names* mRan;
};

TEST(AdaptorQueue, ARunReachingACallStillBeingQueuedLeavesItAndTheQueuingThreadWakesTheLoop)
{
    const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    Names ran;
    int wakeUps = 0;
    adaptor->SetWakeUpHandler([&wakeUps] { ++wakeUps; });
    adaptor->QueueCall([&ran] { ran.push_back("first"); }, 0);
    EXPECT_EQ(wakeUps, 1);

    VornTest::Latch copying;
    VornTest::Latch letGo;
    bool armed = false;
    const boost::function<void()> call = SlowlyCopiedCall(&armed, &copying, &letGo, &ran);
    armed = true;  // from here on only the queue's copy is made
    std::thread worker([&] { adaptor->QueueCall(call, 0); });
    copying.Wait();
    adaptor->QueueCall([&ran] { ran.push_back("after"); }, 0);
    // The main thread does not wait for the worker: the half-queued call and
    // the one after it stay queued, in order.
    adaptor->RunQueuedCalls();
    EXPECT_EQ(ran, Names{"first"});
    EXPECT_EQ(adaptor->QueuedCallCount(), 2u);
    const int wakeUpsBefore = wakeUps;

    letGo.CountDown();
    worker.join();
    EXPECT_EQ(wakeUps, wakeUpsBefore + 1);  // the worker woke the loop
    adaptor->RunQueuedCalls();
    EXPECT_EQ(ran, (Names{"first", "slow", "after"}));
    EXPECT_EQ(adaptor->QueuedCallCount(), 0u);
}

}  // namespace
