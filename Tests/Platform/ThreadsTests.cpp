// Gates, recursive mutexes, the main thread and its event-loop adaptor.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "Support/Blocking.h"
#include "Support/HookRecorder.h"
#include "Support/Latch.h"
#include "VornFoundation/ThreadManager.h"
#include "hesk/TestHooks.h"
#include "hesk/threads/Gate.h"
#include "hesk/threads/MainThread.h"
#include "hesk/threads/RecursiveMutex.h"

namespace {

using hesk::threads::AsyncEventLoopAdaptor;
using hesk::threads::Gate;
using hesk::threads::RecursiveMutex;

// Counts the threads that find a gate closed, while it lives.
class GateWaiters {
public:
    // inExpected is the number of closed-gate encounters after which WaitUntilAllWait returns. The
    // hook ignores which gate it was called for, so a test should use no other gate meanwhile.
    explicit GateWaiters(std::size_t inExpected) : mAllWaiting(inExpected) {}

    void WaitUntilAllWait() { mAllWaiting.Wait(); }
    // The count goes on past inExpected, so a test can also detect more encounters than it planned
    // for.
    int Count() const { return mCount.load(); }

private:
    VornTest::Latch mAllWaiting;
    std::atomic<int> mCount{0};
    // The scope is declared last, so the hook is installed after the latch and the counter exist
    // and removed before they are destroyed. The counter goes up before the latch, so Count()
    // already includes every thread that WaitUntilAllWait waited for.
    VornTest::GateWaitHookScope mScope{[this](const void*) {
        ++mCount;
        mAllWaiting.CountDown();
    }};
};

TEST(Gate, OpenReleasesEveryThreadWaitingWithoutLimit)
{
    constexpr int kWaiters = 5;
    const std::unique_ptr<Gate> gate(new Gate(false));
    GateWaiters waiters(kWaiters);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&] {
            if (gate->PassThrough(-1)) {
                ++passed;
            }
        });
    }
    waiters.WaitUntilAllWait();
    EXPECT_EQ(passed.load(), 0);  // all are blocked at the closed gate

    {
        // A thread that Open failed to release would make join wait forever, so the watchdog
        // covers both the opening and the joins.
        const VornTest::Watchdog watchdog(VornTest::kBlockingBound, "the threads at the gate");
        gate->Open();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    EXPECT_EQ(passed.load(), kWaiters);
    // The count is still one per thread, so no released thread came back to find the gate closed a
    // second time.
    EXPECT_EQ(waiters.Count(), kWaiters);
}

TEST(Gate, OpenGateLetsCallersThroughAtOnceUntilClosed)
{
    GateWaiters waiters(1);
    Gate gate(true);
    EXPECT_TRUE(gate.PassThrough(-1));
    EXPECT_TRUE(gate.PassThrough(0));
    // The wait hook is not called for an open gate, whatever the timeout.
    EXPECT_EQ(waiters.Count(), 0);

    gate.Close();
    // A timeout of 0 only asks whether the gate is open, yet it reaches the hook like a real wait.
    // Together with the call that times out, that makes the count of 2 below.
    EXPECT_FALSE(gate.PassThrough(0));
    EXPECT_FALSE(gate.PassThrough(1));  // times out while closed
    EXPECT_EQ(waiters.Count(), 2);

    gate.Open();
    EXPECT_TRUE(gate.PassThrough(1));
}

TEST(Gate, WaiterWithATimeoutIsReleasedByOpen)
{
    Gate gate(false);
    GateWaiters waiters(1);
    bool result = false;
    // PassThrough returns false when it times out. The limit is 60 * 60 * 1000 = 3,600,000, so
    // long that a true result has to come from Open. The plain bool is enough because it is read
    // only after the join.
    std::thread waiter([&] { result = gate.PassThrough(60 * 60 * 1000); });
    waiters.WaitUntilAllWait();
    {
        const VornTest::Watchdog watchdog(VornTest::kBlockingBound, "the thread at the gate");
        gate.Open();
        waiter.join();
    }
    EXPECT_TRUE(result);
}

TEST(Gate, ComesFromTheSmallBlockAllocator)
{
    hesk::testing::FailNextSmallBlockAllocations(1);
    // The throw comes from allocating the Gate, so delete is not reached. If no throw came, delete
    // would free the gate and only the expectation would fail.
    EXPECT_THROW(delete new Gate(false), std::bad_alloc);
    // This clears the request in case the line above did not use it up, so that the next
    // allocation succeeds.
    hesk::testing::FailNextSmallBlockAllocations(0);
    delete new Gate(true);
}

using VornTest::LockRecorder;

TEST(RecursiveMutex, OwnerRelocksAndTheLockHookSeesEveryLockWithItsLabel)
{
    LockRecorder recorder;
    RecursiveMutex mutex;
    mutex.Lock("Owner::Outer");
    mutex.Lock(nullptr);
    {
        // The scoped lock releases its own level at the closing brace, which leaves exactly the
        // two levels that the Unlock calls below give back.
        hesk::threads::ScopedLock scoped(mutex, "Owner::Scoped");
    }
    mutex.Unlock();
    mutex.Unlock();

    const std::vector<LockRecorder::Lock> expected = {
        {&mutex, "Owner::Outer"}, {&mutex, "(null)"}, {&mutex, "Owner::Scoped"}};
    // Relocks are reported like first locks and a null label is recorded as "(null)". Unlocking
    // adds no entry.
    EXPECT_EQ(recorder.Locks(), expected);
}

TEST(RecursiveMutex, AnotherThreadWaitsUntilTheOwnerUnlockedAsOftenAsItLocked)
{
    LockRecorder recorder;
    RecursiveMutex mutex;
    std::atomic<bool> workerOwned{false};
    // Two levels are taken so that the first Unlock leaves the mutex owned. With a single level
    // the worker could get in at once and the check between the unlocks would prove nothing.
    mutex.Lock("Owner::First");
    mutex.Lock("Owner::Second");
    std::thread worker([&] {
        mutex.Lock("Worker::Lock");
        // The flag is set while the worker owns the mutex, so seeing it true before the owner's
        // last Unlock would mean that both had it at once.
        workerOwned = true;
        mutex.Unlock();
    });
    recorder.WaitFor("Worker::Lock");  // the hook runs before the worker blocks
    mutex.Unlock();
    EXPECT_FALSE(workerOwned.load());  // still locked once
    mutex.Unlock();
    worker.join();
    EXPECT_TRUE(workerOwned.load());
}

// Two threads asleep on it: the unlock wakes one, and that one's unlock the
// other, which it knows of only by the waiters mark it took the mutex with.
TEST(RecursiveMutex, EveryThreadAsleepOnItIsWokenInTurn)
{
    RecursiveMutex mutex;
    EXPECT_EQ(VornTest::EverySleeperGetsThrough(
                  2, [&mutex] { mutex.Lock("Sleeper::Lock"); }, [&mutex] { mutex.Unlock(); }),
              2u);
}

TEST(RecursiveMutex, TryLockTakesAFreeOrOwnedMutexAndFailsAtOnceWhileAnotherThreadOwnsIt)
{
    LockRecorder recorder;
    RecursiveMutex mutex;
    ASSERT_TRUE(mutex.TryLock("Owner::Try"));
    ASSERT_TRUE(mutex.TryLock("Owner::TryAgain"));  // the owner relocks

    // The flag starts as true, so the expectation below fails unless the worker really stored a
    // false. Each attempt runs on a thread that is joined at once, which makes the plain bool
    // enough.
    bool workerTook = true;
    std::thread([&] { workerTook = mutex.TryLock("Worker::Try"); }).join();
    EXPECT_FALSE(workerTook);

    mutex.Unlock();
    std::thread([&] { workerTook = mutex.TryLock("Worker::TryWhileHeldOnce"); }).join();
    EXPECT_FALSE(workerTook);  // still held once

    mutex.Unlock();
    std::thread([&] {
        workerTook = mutex.TryLock("Worker::TryWhenFree");
        // The worker has to give the mutex back itself, since ownership belongs to its thread.
        // Otherwise the blocking Lock further down would wait forever.
        if (workerTook) {
            mutex.Unlock();
        }
    }).join();
    EXPECT_TRUE(workerTook);

    // Free again: a blocking Lock on this thread does not wait.
    mutex.Lock("Owner::Lock");
    mutex.Unlock();
    // The hook sees attempts, not successes: the list also holds the two worker tries that
    // returned false.
    const std::vector<LockRecorder::Lock> expected = {
        {&mutex, "Owner::Try"},          {&mutex, "Owner::TryAgain"},
        {&mutex, "Worker::Try"},         {&mutex, "Worker::TryWhileHeldOnce"},
        {&mutex, "Worker::TryWhenFree"}, {&mutex, "Owner::Lock"}};
    EXPECT_EQ(recorder.Locks(), expected);
}

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro and Clang through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse the call within the same
// condition.
#define VORN_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_TEST_THREAD_SANITIZER 1
#endif
#endif

#ifdef VORN_TEST_THREAD_SANITIZER
// ThreadSanitizer sees the futex-based mutex: two mutexes taken in both orders
// are a potential deadlock, which it reports (and, halting, dies with 66).
void TakeTwoRecursiveMutexesInBothOrders()
{
    RecursiveMutex first;
    RecursiveMutex second;
    // Each thread is joined before the next one starts, so the opposite orders never really block
    // each other. The sanitizer has to infer the deadlock from the recorded order alone.
    std::thread([&] {
        first.Lock("Worker::First");
        first.Lock("Worker::FirstAgain");
        second.Lock("Worker::Second");
        second.Unlock();
        first.Unlock();
        first.Unlock();
    }).join();
    std::thread([&] {
        second.Lock("Worker::Second");
        first.Lock("Worker::First");
        first.Unlock();
        second.Unlock();
    }).join();
    // This is reached if no report halts the process, and the exit code 0 then fails the test,
    // which expects 66.
    std::exit(0);
}

TEST(RecursiveMutexDeathTest, ThreadSanitizerReportsALockOrderInversion)
{
    // The threadsafe style runs the test binary anew for the death test instead of only forking,
    // which suits a statement that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TakeTwoRecursiveMutexesInBothOrders(), ::testing::ExitedWithCode(66),
                "lock-order-inversion");
}
#endif

// Makes the test's thread the main thread, with a fresh adaptor.
class Adaptor : public ::testing::Test {
protected:
    // gtest builds the fixture on the thread that runs the test body, so that thread becomes the
    // main thread and may run the queue.
    Adaptor() : mAdaptor(hesk::threads::RegisterCurrentThreadAsMainThread()) {}

    // Queues a call that appends inName to mRan.
    void QueueRecorder(const std::string& inName)
    {
        // The name is captured by value because the call runs after QueueRecorder has returned.
        mAdaptor->QueueCall([this, inName] { Record(inName); }, 0);
    }
    void Record(const std::string& inName)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRan.push_back(inName);
    }
    std::vector<std::string> Ran()
    {
        // The lock covers the copying of the list, so the caller gets a snapshot that it can read
        // without the lock.
        std::lock_guard<std::mutex> lock(mMutex);
        return mRan;
    }

    boost::shared_ptr<AsyncEventLoopAdaptor> mAdaptor;
    std::mutex mMutex;
    std::vector<std::string> mRan;
};

TEST_F(Adaptor, CallQueuedOnAWorkerRunsOnceOnTheMainThreadWhenItRunsTheQueue)
{
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    bool workerCouldRun = true;
    std::thread worker([&] {
        mAdaptor->QueueCall(
            [&] {
                ++runs;
                ranOn = std::this_thread::get_id();
            },
            0);
        // The worker asks after queuing its call, so the answer false is due to the thread and not
        // to an empty queue.
        workerCouldRun = mAdaptor->CanRunQueuedCalls();
    });
    // After the join the main thread can read workerCouldRun without a lock. The call itself must
    // still be waiting.
    worker.join();
    EXPECT_EQ(runs.load(), 0);  // QueueCall returned without running it
    EXPECT_FALSE(workerCouldRun);
    EXPECT_EQ(mAdaptor->QueuedCallCount(), 1u);

    ASSERT_TRUE(mAdaptor->CanRunQueuedCalls());
    mAdaptor->RunQueuedCalls();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    EXPECT_FALSE(mAdaptor->CanRunQueuedCalls());  // nothing queued
    mAdaptor->RunQueuedCalls();
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(Adaptor, CallsFromManyThreadsAllRunOnceInTheOrderEachThreadQueuedThem)
{
    constexpr int kThreads = 6;
    constexpr int kCalls = 500;
    VornTest::Latch start;
    std::vector<std::vector<int>> seen(kThreads);  // touched on the main thread only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.Wait();
            for (int i = 0; i < kCalls; ++i) {
                // t and i are captured by value since the loop moves on before the call runs. seen
                // needs no lock because the queue hands every call to the main thread.
                mAdaptor->QueueCall([&seen, t, i] { seen[t].push_back(i); }, 0);
            }
        });
    }
    start.CountDown();
    // Run while the workers queue, then once more after they have finished.
    while (seen[0].size() < static_cast<std::size_t>(kCalls) / 2) {
        // Running until 250 of thread 0's calls have arrived makes the queue get emptied while the
        // workers are still filling it.
        mAdaptor->RunQueuedCalls();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Nothing is added after the joins, so one more run takes everything that is left.
    mAdaptor->RunQueuedCalls();

    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kCalls)) << "thread " << t;
        for (int i = 0; i < kCalls; ++i) {
            // Only the order within one thread is checked; how the threads' calls interleave is
            // left open.
            EXPECT_EQ(seen[t][i], i);
        }
    }
    EXPECT_EQ(mAdaptor->QueuedCallCount(), 0u);
}

TEST_F(Adaptor, CallQueuedByARunningCallWaitsForTheNextRun)
{
    // A run takes only the calls that were queued when it began. Were new ones included, a call
    // that queues itself again would keep the run from ending.
    mAdaptor->QueueCall(
        [this] {
            Record("first");
            QueueRecorder("queued by first");
        },
        0);
    QueueRecorder("second");

    mAdaptor->RunQueuedCalls();
    EXPECT_EQ(Ran(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(mAdaptor->QueuedCallCount(), 1u);
    EXPECT_TRUE(mAdaptor->CanRunQueuedCalls());

    mAdaptor->RunQueuedCalls();
    EXPECT_EQ(Ran(), (std::vector<std::string>{"first", "second", "queued by first"}));
}

TEST_F(Adaptor, ThrowingCallLeavesTheLaterCallsQueuedInOrder)
{
    int wakeUps = 0;
    QueueRecorder("before");
    mAdaptor->QueueCall([] { throw std::runtime_error("call failed"); }, 0);
    QueueRecorder("after 1");
    QueueRecorder("after 2");
    // The handler is set after the four calls are queued, so queuing them is not counted and the
    // one wake-up seen below comes from the throwing run.
    mAdaptor->SetWakeUpHandler([&wakeUps] { ++wakeUps; });

    EXPECT_THROW(mAdaptor->RunQueuedCalls(), std::runtime_error);
    EXPECT_EQ(Ran(), (std::vector<std::string>{"before"}));
    // Of the four calls, "before" ran and the throwing one is used up, so two remain. The throwing
    // call is not tried again in the next run.
    EXPECT_EQ(mAdaptor->QueuedCallCount(), 2u);
    // The loop learns that calls wait again, as for any call into an empty queue.
    EXPECT_EQ(wakeUps, 1);

    // The queue already holds two calls, so this one joins them at the end and causes no further
    // wake-up.
    QueueRecorder("later");
    EXPECT_EQ(wakeUps, 1);
    mAdaptor->RunQueuedCalls();
    EXPECT_EQ(Ran(), (std::vector<std::string>{"before", "after 1", "after 2", "later"}));
}

TEST_F(Adaptor, WakeUpHandlerRunsOnTheQueuingThreadWhenTheQueueStopsBeingEmpty)
{
    // The handler runs on whichever thread queues the call, so the list it fills needs a lock of
    // its own.
    std::mutex mutex;
    std::vector<std::thread::id> wakeUps;
    mAdaptor->SetWakeUpHandler([&] {
        std::lock_guard<std::mutex> lock(mutex);
        wakeUps.push_back(std::this_thread::get_id());
    });
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return wakeUps.size();
    };

    QueueRecorder("a");
    QueueRecorder("b");
    // "a" went into an empty queue and woke the loop. "b" found "a" waiting and did not.
    EXPECT_EQ(count(), 1u);

    std::thread::id workerID;
    std::thread worker([&] {
        workerID = std::this_thread::get_id();
        QueueRecorder("c");
    });
    worker.join();
    EXPECT_EQ(count(), 1u);  // the queue was not empty

    // Emptying the queue first is what makes "d" cause a wake-up where "c" did not.
    mAdaptor->RunQueuedCalls();
    std::thread secondWorker([&] {
        workerID = std::this_thread::get_id();
        QueueRecorder("d");
    });
    secondWorker.join();
    // The next line reads wakeUps[1], so a smaller count has to stop the test here.
    ASSERT_EQ(count(), 2u);
    EXPECT_EQ(wakeUps[1], workerID);

    // A call queued by a running call wakes the loop, so it is not forgotten.
    mAdaptor->QueueCall([this] { QueueRecorder("queued by a call"); }, 0);
    mAdaptor->RunQueuedCalls();
    // The outer call joined the waiting "d" and caused no wake-up. The third one comes from the
    // call queued during the run, when both had already been taken out of the queue.
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(mAdaptor->QueuedCallCount(), 1u);

    // An empty function removes the handler. The run that follows empties the queue, so "e" would
    // cause a wake-up if a handler were still set.
    mAdaptor->SetWakeUpHandler(boost::function<void()>());
    mAdaptor->RunQueuedCalls();
    QueueRecorder("e");
    EXPECT_EQ(count(), 3u);
    mAdaptor->RunQueuedCalls();
    EXPECT_EQ(Ran(), (std::vector<std::string>{"a", "b", "c", "d", "queued by a call", "e"}));
}

TEST_F(Adaptor, EmptyCallIsIgnored)
{
    int wakeUps = 0;
    mAdaptor->SetWakeUpHandler([&wakeUps] { ++wakeUps; });
    // Calling an empty boost::function throws, so one accepted into the queue would make a later
    // run fail far from the code that queued it.
    mAdaptor->QueueCall(boost::function<void()>(), 0);
    EXPECT_EQ(mAdaptor->QueuedCallCount(), 0u);
    EXPECT_EQ(wakeUps, 0);
    EXPECT_NO_THROW(mAdaptor->RunQueuedCalls());
}

TEST_F(Adaptor, DestroyingTheAdaptorDestroysTheCallsItDidNotRun)
{
    auto owned = std::make_shared<int>(5);
    const std::weak_ptr<int> watch = owned;
    bool ran = false;
    // The lambda holds its own copy of owned, so the weak pointer shows how long the queued call
    // itself exists.
    mAdaptor->QueueCall([owned, &ran] { ran = true; }, 0);
    owned.reset();
    EXPECT_FALSE(watch.expired());  // the queued copy holds it

    // The fixture's pointer has to be the last owner of the adaptor, since its reset is expected
    // to destroy both the adaptor and the waiting call.
    mAdaptor.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
}

TEST(MainThread, HeskAndFoundationNameTheRegisteredThreadAndOnlyIt)
{
    const boost::shared_ptr<AsyncEventLoopAdaptor> adaptor =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    EXPECT_TRUE(hesk::threads::CurrentThreadIsMainThread());
    EXPECT_TRUE(Vorn::ThreadManager::CurrentThreadIsMainThread());

    // Both flags start as true, so the expectations below fail unless the worker really got false
    // from each function.
    bool workerHesk = true;
    bool workerFoundation = true;
    std::thread([&] {
        workerHesk = hesk::threads::CurrentThreadIsMainThread();
        workerFoundation = Vorn::ThreadManager::CurrentThreadIsMainThread();
    }).join();
    EXPECT_FALSE(workerHesk);
    EXPECT_FALSE(workerFoundation);

    // A later registration moves the main thread to its caller, which owns the
    // new adaptor.
    boost::shared_ptr<AsyncEventLoopAdaptor> workerAdaptor;
    bool registeredIsMain = false;
    bool canRunOnOwner = false;
    std::thread([&] {
        workerAdaptor = hesk::threads::RegisterCurrentThreadAsMainThread();
        registeredIsMain = Vorn::ThreadManager::CurrentThreadIsMainThread();
        // An empty lambda body still makes a callable function, unlike an empty boost::function,
        // so it counts as a queued call. CanRunQueuedCalls needs one waiting to return true.
        workerAdaptor->QueueCall([] {}, 0);
        canRunOnOwner = workerAdaptor->CanRunQueuedCalls();
    }).join();
    EXPECT_TRUE(registeredIsMain);
    EXPECT_TRUE(canRunOnOwner);
    EXPECT_FALSE(hesk::threads::CurrentThreadIsMainThread());
    EXPECT_FALSE(Vorn::ThreadManager::CurrentThreadIsMainThread());
    // The worker's call is still queued, so only the wrong thread can make this false.
    EXPECT_FALSE(workerAdaptor->CanRunQueuedCalls());  // not on its owner

    // The worker that last registered has ended. Registering again gives the role back to the
    // test's thread and shows that it can return to an earlier holder.
    const boost::shared_ptr<AsyncEventLoopAdaptor> again =
        hesk::threads::RegisterCurrentThreadAsMainThread();
    EXPECT_TRUE(Vorn::ThreadManager::CurrentThreadIsMainThread());
}

}  // namespace
