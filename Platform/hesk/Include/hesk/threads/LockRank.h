// hesk/threads/LockRank.h: the check of the order in which a thread takes
// ranked mutexes, and RankedMutex, a std::mutex that takes part in it.
//
// Every lock of the library has a rank, and a thread that holds locks may
// take only locks of a higher rank (the table and its exceptions are in the
// sources' LockOrder.h). Built with HESK_LOCK_RANK_CHECK (the project's
// VORN_LOCK_RANK_CHECK, on in debug and test builds), each thread keeps a
// stack of the ranked mutexes it holds, and the first acquisition out of
// order aborts the process with a message that names both locks, before it
// can block: an inversion shows the first time it runs, not only when two
// threads happen to meet in it. A mutex of rank 0 is not checked.
//
// Threads: any; the stack is the calling thread's own.
#pragma once

#include <mutex>

#include "hesk/Export.h"
#include "hesk/config/ThreadSafety.h"

namespace hesk {
namespace threads {

namespace detail {
// inMutex, of rank inRank, is about to be taken by the calling thread, which
// does not hold it yet. With inCheck, a held lock that forbids it aborts.
// Then it is pushed on the thread's stack.
HESK_API void EnterRankedLock(const void* inMutex, unsigned inRank, const char* inLabel,
                              bool inCheck) noexcept;
// The calling thread has let go of inMutex for the last time.
HESK_API void LeaveRankedLock(const void* inMutex) noexcept;
}  // namespace detail

// A std::mutex with a rank; for locks that a condition variable does not wait on.
class HESK_CAPABILITY("mutex") RankedMutex {
public:
    constexpr explicit RankedMutex(unsigned inRank) noexcept : mRank(inRank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() HESK_ACQUIRE()
    {
#ifdef HESK_LOCK_RANK_CHECK
        detail::EnterRankedLock(this, mRank, nullptr, true);
#endif
        mMutex.lock();
    }
    void unlock() HESK_RELEASE()
    {
        mMutex.unlock();
#ifdef HESK_LOCK_RANK_CHECK
        detail::LeaveRankedLock(this);
#endif
    }

private:
    std::mutex mMutex;
    [[maybe_unused]] unsigned mRank;
};

// std::lock_guard for the analysis, which does not see into the standard one.
template <class Mutex>
class HESK_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& inMutex) HESK_ACQUIRE(inMutex) : mMutex(inMutex) { mMutex.lock(); }
    ~LockGuard() HESK_RELEASE() { mMutex.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& mMutex;
};

}  // namespace threads
}  // namespace hesk
