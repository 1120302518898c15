// WaitWatch: counts threads that wait at a gate (a removal waiting for a
// delivery in progress) and workers that say they are done, for tests that
// must wait for whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "Support/HookRecorder.h"

namespace VornTest {

// Counts threads that find a gate closed and workers that report they are
// done, so a test can wait for whichever happens first and then tell which.
class WaitWatch {
public:
    WaitWatch() = default;
    WaitWatch(const WaitWatch&) = delete;
    WaitWatch& operator=(const WaitWatch&) = delete;

    void WorkerDone()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mDone;
        mChanged.notify_all();
    }

    // Blocks until inWaiters threads wait at gates or inDone workers are done.
    void WaitForWaitersOrDone(std::size_t inWaiters, std::size_t inDone)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mWaiters >= inWaiters || mDone >= inDone; });
    }

    // Blocks until inDone workers are done; false if inLimit passes first. The
    // limit only bounds a test that fails: a passing one never reaches it.
    bool WaitForDoneWithin(std::size_t inDone, std::chrono::milliseconds inLimit)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, inLimit, [&] { return mDone >= inDone; });
    }

    std::size_t Waiters()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWaiters;
    }
    std::size_t Done()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDone;
    }

private:
    void OnGateWait()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mWaiters;
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::size_t mWaiters = 0;
    std::size_t mDone = 0;
    GateWaitHookScope mScope{[this](const void*) { OnGateWait(); }};
};

}  // namespace VornTest
