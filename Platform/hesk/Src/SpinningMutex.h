// SpinningMutex.h: a mutex for sections of a few dozen instructions that
// many threads enter at once (the main thread's queue, the small-block pool).
//
// One word and a futex: taking it free and giving it back with nobody waiting
// is one atomic operation each, with no call into the C library (a
// std::mutex cost a post some 60 instructions in pthread's lock and unlock).
// A thread that finds it held tries again for a short while before it
// sleeps: the holder is usually out by then, and a sleep and a wake-up cost
// two system calls and a few microseconds, many times the section itself.
// The lock and unlock are an acquire and a release of the word, which is all
// the ordering the sections need. In ThreadSanitizer builds each lock and
// unlock is also announced to the sanitizer as a mutex's, so that it checks
// the order in which these and the other locks are taken.
#pragma once

#include <atomic>

#include "Futex.h"
#include "hesk/config/ThreadSafety.h"
#include "hesk/config/ThreadSanitizer.h"
#include "hesk/threads/LockRank.h"

namespace hesk {
namespace internal {

class HESK_CAPABILITY("mutex") SpinningMutex {
public:
    // Constant-initialised and trivially destructible, as the small-block
    // pool that holds one needs to be. The sanitizer learns of a mutex at its
    // first lock and forgets it when its memory is freed, so it is told of
    // neither its construction nor its destruction.
    constexpr SpinningMutex() noexcept = default;
    // With a place in the lock order (LockOrder.h).
    constexpr explicit SpinningMutex(unsigned inRank) noexcept : mRank(inRank) {}
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;

    void lock() noexcept HESK_ACQUIRE()
    {
#ifdef HESK_LOCK_RANK_CHECK
        if (mRank != 0) {
            threads::detail::EnterRankedLock(this, mRank, nullptr, true);
        }
#endif
        AnnouncePreLock(0);
        if (!TryAcquire()) {
            LockContended();
        }
        AnnouncePostLock(0);
    }

    bool try_lock() noexcept HESK_TRY_ACQUIRE(true)
    {
        AnnouncePreLock(kTryFlag);
        const bool acquired = TryAcquire();
#ifdef HESK_LOCK_RANK_CHECK
        // A try never waits: not checked, but what is taken under it is.
        if (acquired && mRank != 0) {
            threads::detail::EnterRankedLock(this, mRank, nullptr, false);
        }
#endif
        AnnouncePostLock(acquired ? kTryFlag : kTryFlag | kTryFailedFlag);
        return acquired;
    }

    void unlock() noexcept HESK_RELEASE()
    {
        AnnouncePreUnlock();
        if (mState.exchange(kFree, std::memory_order_release) == kSleepers) {
            FutexWakeOne(mState);
        }
#ifdef HESK_LOCK_RANK_CHECK
        if (mRank != 0) {
            threads::detail::LeaveRankedLock(this);
        }
#endif
        AnnouncePostUnlock();
    }

private:
    // Free, held, and held with threads that may sleep on the word: only
    // then does the unlock make a system call.
    enum : int { kFree = 0, kLocked = 1, kSleepers = 2 };
    // About a microsecond of trying on this kind of machine.
    static constexpr int kAttempts = 64;

    bool TryAcquire() noexcept
    {
        int expected = kFree;
        return mState.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    __attribute__((noinline)) void LockContended() noexcept
    {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            Pause();
            if (mState.load(std::memory_order_relaxed) == kFree && TryAcquire()) {
                return;
            }
        }
        // Taken as kSleepers, also when this thread gets it: another may
        // have gone to sleep meanwhile, and the unlock must wake it.
        while (mState.exchange(kSleepers, std::memory_order_acquire) != kFree) {
            FutexWait(mState, kSleepers);
        }
    }

#ifdef HESK_THREAD_SANITIZER
    static constexpr unsigned kTryFlag = __tsan_mutex_try_lock;
    static constexpr unsigned kTryFailedFlag = __tsan_mutex_try_lock_failed;
    void AnnouncePreLock(unsigned inFlags) noexcept
    {
        __tsan_mutex_pre_lock(this, inFlags);
    }
    void AnnouncePostLock(unsigned inFlags) noexcept
    {
        __tsan_mutex_post_lock(this, inFlags, 0);
    }
    void AnnouncePreUnlock() noexcept
    {
        __tsan_mutex_pre_unlock(this, 0);
    }
    void AnnouncePostUnlock() noexcept
    {
        __tsan_mutex_post_unlock(this, 0);
    }
#else
    static constexpr unsigned kTryFlag = 0;
    static constexpr unsigned kTryFailedFlag = 0;
    void AnnouncePreLock(unsigned) noexcept {}
    void AnnouncePostLock(unsigned) noexcept {}
    void AnnouncePreUnlock() noexcept {}
    void AnnouncePostUnlock() noexcept {}
#endif

    static void Pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<int> mState{kFree};
    [[maybe_unused]] unsigned mRank = 0;
};

}  // namespace internal
}  // namespace hesk
