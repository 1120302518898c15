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
//
// Threads: any thread; Unlock must come from the thread that locked.
#pragma once

#include <atomic>
#include <cstdint>

#include "hesk/Export.h"

namespace hesk {
namespace threads {

namespace detail {
using LockObserver = void (*)(const void* inMutex, const char* inLabel);
// Set by hesk::testing::SetLockHook; null otherwise.
HESK_API extern std::atomic<LockObserver> gLockObserver;
}  // namespace detail

class HESK_API RecursiveMutex {
public:
    RecursiveMutex() noexcept = default;
    ~RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // Blocks until the calling thread owns the mutex; the owner may lock again
    // and must unlock as often. inLabel (static text, or null) names the caller.
    void Lock(const char* inLabel)
    {
        if (detail::LockObserver observer = detail::gLockObserver.load(std::memory_order_relaxed)) {
            observer(this, inLabel);
        }
        const std::uintptr_t self = CurrentThreadTag();
        // Only this thread can have stored its own tag, so a relaxed read that
        // finds it proves ownership.
        if (mOwner.load(std::memory_order_relaxed) == self) {
            ++mDepth;
            return;
        }
        int unlocked = kUnlocked;
        if (!mState.compare_exchange_strong(unlocked, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            LockContended();
        }
        mOwner.store(self, std::memory_order_relaxed);
        mDepth = 1;
    }

    // Takes the mutex only if that needs no wait: true when the calling thread
    // now owns it (then it must unlock as for Lock), false at once when another
    // thread owns it. inLabel as for Lock.
    bool TryLock(const char* inLabel)
    {
        static_cast<void>(inLabel);
        const std::uintptr_t self = CurrentThreadTag();
        if (mOwner.load(std::memory_order_relaxed) == self) {
            ++mDepth;
            return true;
        }
        int unlocked = kUnlocked;
        if (!mState.compare_exchange_strong(unlocked, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            return false;
        }
        mOwner.store(self, std::memory_order_relaxed);
        mDepth = 1;
        return true;
    }

    void Unlock()
    {
        if (--mDepth != 0) {
            return;
        }
        mOwner.store(0, std::memory_order_relaxed);
        if (mState.exchange(kUnlocked, std::memory_order_release) == kLockedWithWaiters) {
            WakeWaiter();
        }
    }

private:
    enum : int { kUnlocked = 0, kLocked = 1, kLockedWithWaiters = 2 };

    // Unique among the threads alive at one time: the thread's control block.
    static std::uintptr_t CurrentThreadTag() noexcept
    {
        return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
    }

    void LockContended();
    void WakeWaiter();

    std::atomic<std::uintptr_t> mOwner{0};
    std::atomic<int> mState{kUnlocked};
    unsigned mDepth = 0;  // touched only by the owner
};

class ScopedLock {
public:
    ScopedLock(RecursiveMutex& inMutex, const char* inLabel) : mMutex(inMutex)
    {
        mMutex.Lock(inLabel);
    }
    ~ScopedLock() { mMutex.Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    RecursiveMutex& mMutex;
};

}  // namespace threads
}  // namespace hesk
