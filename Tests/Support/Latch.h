// Latch: a one-shot countdown that threads wait on; the tests' way to order
// events across threads without sleeping.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace VornTest {

class Latch {
public:
    explicit Latch(std::size_t inCount = 1) : mCount(inCount) {}

    void CountDown()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCount > 0 && --mCount == 0) {
            mZero.notify_all();
        }
    }

    void Wait()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mZero.wait(lock, [this] { return mCount == 0; });
    }

    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount == 0;
    }

private:
    std::mutex mMutex;
    std::condition_variable mZero;
    std::size_t mCount;
};

}  // namespace VornTest
