// hesk/threads/RecursiveMutex.h: the mutex of every lock in the system.
//
//   RecursiveMutex   a mutex that its owner may lock again.
//   ScopedLock       holds a RecursiveMutex for the length of a scope.
//
// Each Lock names its call site with a label (or null), which diagnostics and
// tests can observe through hesk/TestHooks.h.
//
// Locking a free mutex, relocking it and unlocking it cost a few instructions
// inline, without a call; only a thread that has to wait goes to the kernel.
// In ThreadSanitizer builds every lock and unlock is also announced to the
// sanitizer, so that it checks what the mutex protects and the order in which
// mutexes are taken.
//
// A mutex made with a rank takes part in the check of the lock order
// (hesk/threads/LockRank.h); a default-made one does not.
//
// Threads: any thread; Unlock must come from the thread that locked.
#pragma once

#include <atomic>
#include <cstdint>

#include "hesk/Export.h"
#include "hesk/config/ThreadSafety.h"
#include "hesk/config/ThreadSanitizer.h"
#include "hesk/threads/LockRank.h"

namespace hesk {
namespace threads {

namespace detail {
using LockObserver = void (*)(const void* inMutex, const char* inLabel);
// Set by hesk::testing::SetLockHook; null otherwise.
HESK_API extern std::atomic<LockObserver> gLockObserver;
}  // namespace detail

class HESK_API HESK_CAPABILITY("mutex") RecursiveMutex {
public:
    // Constant-initialised where it can be, so that a mutex of static storage
    // is usable before any dynamic initialiser runs.
    constexpr RecursiveMutex() noexcept : RecursiveMutex(0u) {}
    constexpr explicit RecursiveMutex(unsigned inRank) noexcept : mRank(inRank)
    {
#ifdef HESK_THREAD_SANITIZER
        // A mutex made during constant initialisation is announced by its
        // first lock instead, which passes the same flags.
        if (!__builtin_is_constant_evaluated()) {
            __tsan_mutex_create(this, kSanitizerFlags);
        }
#endif
    }
#ifdef HESK_THREAD_SANITIZER
    ~RecursiveMutex()
    {
        // A mutex still held at its destruction (a static lock that another
        // thread holds while the process exits) stays known to the sanitizer.
        if (mState.load(std::memory_order_relaxed) == kUnlocked) {
            __tsan_mutex_destroy(this, kSanitizerFlags);
        }
    }
#else
    ~RecursiveMutex() = default;
#endif
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // Blocks until the calling thread owns the mutex; the owner may lock again
    // and must unlock as often. inLabel (static text, or null) names the caller.
    void Lock(const char* inLabel) HESK_ACQUIRE()
    {
        if (detail::LockObserver observer = detail::gLockObserver.load(std::memory_order_relaxed)) {
            observer(this, inLabel);
        }
        const std::uintptr_t self = CurrentThreadTag();
#ifdef HESK_LOCK_RANK_CHECK
        // A relock is always in order; only a first acquisition is checked.
        if (mOwner.load(std::memory_order_relaxed) != self) {
            EnterRank(inLabel, true);
        }
#endif
        AnnouncePreLock(0);
        // A free mutex, the common case, is taken by the exchange alone; a
        // failed one falls back to the relock test and then to the wait.
        int unlocked = kUnlocked;
        if (__builtin_expect(
                mState.compare_exchange_strong(unlocked, kLocked, std::memory_order_acquire,
                                               std::memory_order_relaxed),
                1)) {
            mOwner.store(self, std::memory_order_relaxed);
        } else {
            LockTaken(self);
        }
        AnnouncePostLock(0);
    }

    // Takes the mutex if that needs no wait: true when the calling thread now
    // owns it (also when it owned it already, and then it must unlock once
    // more), false at once when another thread owns it. The lock hook sees the
    // attempt as it sees a Lock.
    bool TryLock(const char* inLabel) HESK_TRY_ACQUIRE(true)
    {
        if (detail::LockObserver observer = detail::gLockObserver.load(std::memory_order_relaxed)) {
            observer(this, inLabel);
        }
        AnnouncePreLock(kTryFlag);
        const std::uintptr_t self = CurrentThreadTag();
        if (mOwner.load(std::memory_order_relaxed) == self) {
            ++mRelocks;
            AnnouncePostLock(kTryFlag);
            return true;
        }
        int unlocked = kUnlocked;
        if (!mState.compare_exchange_strong(unlocked, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            AnnouncePostLock(kTryFlag | kTryFailedFlag);
            return false;
        }
        // A try never waits, so it cannot complete a deadlock: it is not
        // checked, but what the thread takes under it is.
        EnterRank(inLabel, false);
        mOwner.store(self, std::memory_order_relaxed);
        AnnouncePostLock(kTryFlag);
        return true;
    }

    void Unlock() HESK_RELEASE()
    {
        AnnouncePreUnlock();
        if (mRelocks != 0) {
            --mRelocks;
            AnnouncePostUnlock();
            return;
        }
        mOwner.store(0, std::memory_order_relaxed);
        if (mState.exchange(kUnlocked, std::memory_order_release) == kLockedWithWaiters) {
            WakeWaiter();
        }
#ifdef HESK_LOCK_RANK_CHECK
        if (mRank != 0) {
            detail::LeaveRankedLock(this);
        }
#endif
        AnnouncePostUnlock();
    }

private:
    enum : int { kUnlocked = 0, kLocked = 1, kLockedWithWaiters = 2 };

#ifdef HESK_THREAD_SANITIZER
    // Every relock is announced as a lock of its own; the sanitizer counts the
    // depth itself.
    static constexpr unsigned kSanitizerFlags = __tsan_mutex_write_reentrant;
    static constexpr unsigned kTryFlag = __tsan_mutex_try_lock;
    static constexpr unsigned kTryFailedFlag = __tsan_mutex_try_lock_failed;
    void AnnouncePreLock(unsigned inFlags)
    {
        __tsan_mutex_pre_lock(this, kSanitizerFlags | inFlags);
    }
    void AnnouncePostLock(unsigned inFlags)
    {
        __tsan_mutex_post_lock(this, kSanitizerFlags | inFlags, 0);
    }
    void AnnouncePreUnlock()
    {
        __tsan_mutex_pre_unlock(this, kSanitizerFlags);
    }
    void AnnouncePostUnlock()
    {
        __tsan_mutex_post_unlock(this, kSanitizerFlags);
    }
#else
    static constexpr unsigned kTryFlag = 0;
    static constexpr unsigned kTryFailedFlag = 0;
    void AnnouncePreLock(unsigned) {}
    void AnnouncePostLock(unsigned) {}
    void AnnouncePreUnlock() {}
    void AnnouncePostUnlock() {}
#endif

    // Unique among the threads alive at one time: the thread's control block.
    static std::uintptr_t CurrentThreadTag() noexcept
    {
        return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
    }

    // Lock, once the mutex was found taken: a relock by its owner, or a wait.
    void LockTaken(std::uintptr_t inSelf)
    {
        // Only this thread can have stored its own tag, so a relaxed read that
        // finds it proves ownership.
        if (mOwner.load(std::memory_order_relaxed) == inSelf) {
            ++mRelocks;
            return;
        }
        LockContended();
        mOwner.store(inSelf, std::memory_order_relaxed);
    }

    void LockContended();
    void WakeWaiter();

    // Before a first acquisition by the calling thread.
    void EnterRank([[maybe_unused]] const char* inLabel, [[maybe_unused]] bool inCheck) noexcept
    {
#ifdef HESK_LOCK_RANK_CHECK
        if (mRank != 0) {
            detail::EnterRankedLock(this, mRank, inLabel, inCheck);
        }
#endif
    }

    std::atomic<std::uintptr_t> mOwner{0};
    std::atomic<int> mState{kUnlocked};
    // The owner's locks beyond its first; 0 whenever the mutex is free, so
    // that taking a free mutex stores only the owner. Touched only by the
    // owner.
    unsigned mRelocks = 0;
    // The place in the lock order (LockOrder.h); 0 for none.
    unsigned mRank;
};

class HESK_SCOPED_CAPABILITY ScopedLock {
public:
    ScopedLock(RecursiveMutex& inMutex, const char* inLabel) HESK_ACQUIRE(inMutex) : mMutex(inMutex)
    {
        mMutex.Lock(inLabel);
    }
    ~ScopedLock() HESK_RELEASE() { mMutex.Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    RecursiveMutex& mMutex;
};

}  // namespace threads
}  // namespace hesk
