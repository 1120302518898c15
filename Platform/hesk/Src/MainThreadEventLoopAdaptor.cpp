#include "MainThreadEventLoopAdaptor.h"

#include <exception>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace hesk {
namespace threads {

AsyncEventLoopAdaptor::~AsyncEventLoopAdaptor() = default;

MainThreadEventLoopAdaptor::MainThreadEventLoopAdaptor() : mOwner(std::this_thread::get_id()) {}

MainThreadEventLoopAdaptor::~MainThreadEventLoopAdaptor()
{
    if (mWakeUpDescriptor >= 0) {
        ::close(mWakeUpDescriptor);
    }
}

void MainThreadEventLoopAdaptor::QueueCall(const boost::function<void()>& inCall, int)
{
    if (inCall.empty()) {
        // Nothing to run; queued, it would throw bad_function_call on the main
        // thread, far from whoever queued it.
        return;
    }
    boost::function<void()> wakeUp;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(inCall);
        if (mQueue.size() == 1) {
            SignalWakeUpDescriptor();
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
        // Cleared together with taking the batch: a call queued from here on
        // finds the queue empty and signals again.
        ClearWakeUpDescriptor();
        batch.swap(mSpare);
        batch.swap(mQueue);
    }
    std::size_t next = 0;
    std::exception_ptr failure;
    try {
        for (; next < batch.size(); ++next) {
            batch[next]();
            // Destroyed here, on this thread, as soon as it has run, whatever
            // it owns.
            batch[next].clear();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The calls after the failing one go back to the front, in order.
        boost::function<void()> wakeUp;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            Calls remaining;
            remaining.reserve(batch.size() - next - 1 + mQueue.size());
            for (std::size_t i = next + 1; i < batch.size(); ++i) {
                remaining.push_back(std::move(batch[i]));
            }
            for (auto& call : mQueue) {
                remaining.push_back(std::move(call));
            }
            // Calls queued by the run have woken the loop already; calls put
            // back into a queue that was empty have not.
            if (mQueue.empty() && !remaining.empty()) {
                SignalWakeUpDescriptor();
                wakeUp = mWakeUp;
            }
            mQueue.swap(remaining);
        }
        if (wakeUp) {
            wakeUp();
        }
        std::rethrow_exception(failure);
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

int MainThreadEventLoopAdaptor::GetWakeUpDescriptor()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mDescriptorRequested) {
        mDescriptorRequested = true;
        mWakeUpDescriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (!mQueue.empty()) {
            SignalWakeUpDescriptor();
        }
    }
    return mWakeUpDescriptor;
}

void MainThreadEventLoopAdaptor::SignalWakeUpDescriptor()
{
    if (mWakeUpDescriptor >= 0 && !mSignalled) {
        // Cannot fail short of the counter overflowing, which one signal per
        // clearing never approaches.
        const int written = ::eventfd_write(mWakeUpDescriptor, 1);
        static_cast<void>(written);
        mSignalled = true;
    }
}

void MainThreadEventLoopAdaptor::ClearWakeUpDescriptor()
{
    if (mSignalled) {
        eventfd_t value = 0;
        const int drained = ::eventfd_read(mWakeUpDescriptor, &value);
        static_cast<void>(drained);
        mSignalled = false;
    }
}

}  // namespace threads
}  // namespace hesk
