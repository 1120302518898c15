#include "hesk/threads/RecursiveMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hesk {
namespace threads {

namespace detail {
std::atomic<LockObserver> gLockObserver{nullptr};
}

namespace {

void FutexWait(std::atomic<int>& inWord, int inExpected)
{
    syscall(SYS_futex, reinterpret_cast<int*>(&inWord), FUTEX_WAIT_PRIVATE, inExpected, nullptr,
            nullptr, 0);
}

void FutexWakeOne(std::atomic<int>& inWord)
{
    syscall(SYS_futex, reinterpret_cast<int*>(&inWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// The state says whether anybody may be waiting, so that an unlock without
// waiters makes no system call. A thread that has to wait marks the state
// "locked with waiters" before it sleeps; whoever takes the mutex from there
// keeps that mark, which may cost one needless wake-up but never loses one.
void RecursiveMutex::LockContended()
{
    int state = mState.load(std::memory_order_relaxed);
    if (state != kLockedWithWaiters) {
        state = mState.exchange(kLockedWithWaiters, std::memory_order_acquire);
    }
    while (state != kUnlocked) {
        FutexWait(mState, kLockedWithWaiters);
        state = mState.exchange(kLockedWithWaiters, std::memory_order_acquire);
    }
}

void RecursiveMutex::WakeWaiter()
{
    FutexWakeOne(mState);
}

}  // namespace threads
}  // namespace hesk
