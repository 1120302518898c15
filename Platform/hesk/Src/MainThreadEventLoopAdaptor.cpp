#include "MainThreadEventLoopAdaptor.h"

#include <utility>

namespace hesk {
namespace threads {

AsyncEventLoopAdaptor::~AsyncEventLoopAdaptor() = default;

MainThreadEventLoopAdaptor::MainThreadEventLoopAdaptor() : mOwner(std::this_thread::get_id()) {}

MainThreadEventLoopAdaptor::~MainThreadEventLoopAdaptor() = default;

void MainThreadEventLoopAdaptor::QueueCall(const boost::function<void()>& inCall, int)
{
    boost::function<void()> wakeUp;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(inCall);
        if (mQueue.size() == 1) {
            wakeUp = mWakeUp;
        }
    }
    // Outside the lock: the handler may queue, or ask how much is queued.
    if (wakeUp) {
        wakeUp();
    }
}

bool MainThreadEventLoopAdaptor::CanRunQueuedCalls()
{
    if (std::this_thread::get_id() != mOwner) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return !mQueue.empty();
}

void MainThreadEventLoopAdaptor::RunQueuedCalls()
{
    Calls batch;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        batch.swap(mSpare);
        batch.swap(mQueue);
    }
    std::size_t next = 0;
    try {
        for (; next < batch.size(); ++next) {
            // Move the call out first: it is destroyed here, on this thread,
            // once it has run, whatever it owns.
            boost::function<void()> call;
            call.swap(batch[next]);
            call();
        }
    } catch (...) {
        // The calls after the failing one go back to the front, in order.
        std::lock_guard<std::mutex> lock(mMutex);
        Calls remaining;
        remaining.reserve(batch.size() - next - 1 + mQueue.size());
        for (std::size_t i = next + 1; i < batch.size(); ++i) {
            remaining.push_back(std::move(batch[i]));
        }
        for (auto& call : mQueue) {
            remaining.push_back(std::move(call));
        }
        mQueue.swap(remaining);
        throw;
    }
    batch.clear();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSpare.capacity() < batch.capacity()) {
        mSpare.swap(batch);
    }
}

void MainThreadEventLoopAdaptor::SetWakeUpHandler(const boost::function<void()>& inHandler)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWakeUp = inHandler;
}

std::size_t MainThreadEventLoopAdaptor::QueuedCallCount()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
}

} // namespace threads
} // namespace hesk
