#include "hesk/threads/RecursiveMutex.h"

#include "Futex.h"

namespace hesk {
namespace threads {

namespace detail {
std::atomic<LockObserver> gLockObserver{nullptr};
}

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
        internal::FutexWait(mState, kLockedWithWaiters);
        state = mState.exchange(kLockedWithWaiters, std::memory_order_acquire);
    }
}

void RecursiveMutex::WakeWaiter()
{
    internal::FutexWakeOne(mState);
}

}  // namespace threads
}  // namespace hesk
