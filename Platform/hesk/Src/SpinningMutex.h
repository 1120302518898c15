// SpinningMutex.h: a std::mutex for sections of a few dozen instructions
// that many threads enter at once (the main thread's queue, the small-block
// pool). A thread that finds it held tries again for a short while before it
// sleeps: the holder is usually out by then, and a sleep and a wake-up cost
// two system calls and a few microseconds, many times the section itself.
#pragma once

#include <mutex>

namespace hesk {
namespace internal {

class SpinningMutex {
public:
    constexpr SpinningMutex() noexcept = default;
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;

    void lock()
    {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (mMutex.try_lock()) {
                return;
            }
            Pause();
        }
        mMutex.lock();
    }
    bool try_lock() { return mMutex.try_lock(); }
    void unlock() { mMutex.unlock(); }

private:
    // About a microsecond of trying on this kind of machine.
    static constexpr int kAttempts = 64;

    static void Pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::mutex mMutex;
};

}  // namespace internal
}  // namespace hesk
