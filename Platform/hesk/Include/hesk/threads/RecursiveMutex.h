// hesk/threads/RecursiveMutex.h: the mutex of every lock in the system.
//
//   RecursiveMutex   a mutex that its owner may lock again.
//   ScopedLock       holds a RecursiveMutex for the length of a scope.
//
// Each Lock names its call site with a label (or null), which diagnostics and
// tests can observe through hesk/TestHooks.h.
//
// Threads: any thread; Unlock must come from the thread that locked.
#pragma once

#include <mutex>

#include "hesk/Export.h"

namespace hesk {
namespace threads {

class HESK_API RecursiveMutex {
public:
    RecursiveMutex();
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // Blocks until the calling thread owns the mutex; the owner may lock again
    // and must unlock as often. inLabel (static text, or null) names the caller.
    void Lock(const char* inLabel);
    void Unlock();

private:
    std::recursive_mutex mMutex;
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

} // namespace threads
} // namespace hesk
