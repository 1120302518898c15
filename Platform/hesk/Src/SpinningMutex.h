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
// the ordering the sections need (and what the thread sanitizer follows).
#pragma once

#include <atomic>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hesk {
namespace internal {

class SpinningMutex {
public:
    constexpr SpinningMutex() noexcept = default;
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;

    void lock() noexcept
    {
        if (!try_lock()) {
            LockContended();
        }
    }

    bool try_lock() noexcept
    {
        int expected = kFree;
        return mState.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    void unlock() noexcept
    {
        if (mState.exchange(kFree, std::memory_order_release) == kSleepers) {
            Futex(FUTEX_WAKE_PRIVATE, 1);
        }
    }

private:
    // Free, held, and held with threads that may sleep on the word: only
    // then does the unlock make a system call.
    enum : int { kFree = 0, kLocked = 1, kSleepers = 2 };
    // About a microsecond of trying on this kind of machine.
    static constexpr int kAttempts = 64;

    __attribute__((noinline)) void LockContended() noexcept
    {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            Pause();
            if (mState.load(std::memory_order_relaxed) == kFree && try_lock()) {
                return;
            }
        }
        // Taken as kSleepers, also when this thread gets it: another may
        // have gone to sleep meanwhile, and the unlock must wake it.
        while (mState.exchange(kSleepers, std::memory_order_acquire) != kFree) {
            Futex(FUTEX_WAIT_PRIVATE, kSleepers);
        }
    }

    // Waits while the word holds inValue (returns at once otherwise, or on a
    // signal), or wakes inValue sleepers.
    void Futex(int inOperation, int inValue) noexcept
    {
        static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex is the word itself");
        ::syscall(SYS_futex, reinterpret_cast<int*>(&mState), inOperation, inValue, nullptr,
                  nullptr, 0);
    }

    static void Pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<int> mState{kFree};
};

}  // namespace internal
}  // namespace hesk
