// The short-section lock of the main thread's queue and the small-block pool:
// exclusion under contention, try_lock, and that ThreadSanitizer sees it as a
// lock.
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SpinningMutex.h"
#include "Support/Blocking.h"
#include "Support/Latch.h"

namespace {

using hesk::internal::SpinningMutex;

TEST(SpinningMutex, ThreadsThatContendForItNeverOverlap)
{
    // Sections long enough, and threads enough, that some are likely to find
    // it held past their spinning and sleep until an unlock wakes them.
    constexpr int kThreads = 6;
    constexpr int kSections = 20000;
    SpinningMutex mutex;
    long long total = 0;  // plain: only the lock orders its updates
    int inside = 0;
    bool overlapped = false;
    VornTest::Latch start;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&] {
            start.Wait();
            for (int section = 0; section < kSections; ++section) {
                std::lock_guard<SpinningMutex> lock(mutex);
                if (++inside != 1) {
                    overlapped = true;
                }
                for (int step = 0; step < 16; ++step) {
                    total += step;
                }
                --inside;
            }
        });
    }
    start.CountDown();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(total, 120LL * kThreads * kSections);
}

// Two threads that have given up spinning and sleep: the unlock wakes one,
// and that one's unlock the other, which it knows of only by the sleepers
// mark it took the mutex with.
TEST(SpinningMutex, EveryThreadAsleepOnItIsWokenInTurn)
{
    SpinningMutex mutex;
    EXPECT_EQ(VornTest::EverySleeperGetsThrough(
                  2, [&mutex] { mutex.lock(); }, [&mutex] { mutex.unlock(); }),
              2u);
}

TEST(SpinningMutex, TryLockFailsWhileAnotherThreadHoldsItAndSucceedsOnceItIsFree)
{
    SpinningMutex mutex;
    const auto tryOnAnotherThread = [&mutex] {
        bool took = false;
        std::thread([&] {
            took = mutex.try_lock();
            if (took) {
                mutex.unlock();
            }
        }).join();
        return took;
    };
    mutex.lock();
    EXPECT_FALSE(tryOnAnotherThread());
    mutex.unlock();
    EXPECT_TRUE(tryOnAnotherThread());
}

#ifdef HESK_THREAD_SANITIZER
// Two of them taken in both orders are a potential deadlock, which the
// sanitizer reports (and, halting, dies with 66) only if it sees them as
// locks.
void TakeTwoInBothOrders()
{
    SpinningMutex first;
    SpinningMutex second;
    std::thread([&] {
        std::lock_guard<SpinningMutex> outer(first);
        std::lock_guard<SpinningMutex> inner(second);
    }).join();
    std::thread([&] {
        std::lock_guard<SpinningMutex> outer(second);
        std::lock_guard<SpinningMutex> inner(first);
    }).join();
    std::exit(0);
}

TEST(SpinningMutexDeathTest, ThreadSanitizerReportsALockOrderInversion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TakeTwoInBothOrders(), ::testing::ExitedWithCode(66), "lock-order-inversion");
}
#endif

}  // namespace
