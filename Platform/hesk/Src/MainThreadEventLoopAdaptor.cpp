#include "MainThreadEventLoopAdaptor.h"

#include <new>
#include <utility>

#include <boost/make_shared.hpp>
#include <sys/eventfd.h>
#include <unistd.h>

#include "hesk/utility/SmallBlockAllocator.h"

namespace hesk {
namespace threads {

struct MainThreadEventLoopAdaptor::Node {
    explicit Node(const boost::function<void()>& inCall) : mCall(inCall) {}

    Node* mNext = nullptr;
    boost::function<void()> mCall;
};

AsyncEventLoopAdaptor::~AsyncEventLoopAdaptor() = default;

MainThreadEventLoopAdaptor::MainThreadEventLoopAdaptor() : mOwner(std::this_thread::get_id()) {}

MainThreadEventLoopAdaptor::~MainThreadEventLoopAdaptor()
{
    // Nobody else can reach the adaptor any more: the calls that never ran
    // are destroyed here, oldest first, without the lock.
    Node* node = mFirst;
    mFirst = mLast = mBatchLast = nullptr;
    while (node != nullptr) {
        Node* next = node->mNext;
        DestroyNode(node);
        node = next;
    }
    if (mWakeUpDescriptor >= 0) {
        ::close(mWakeUpDescriptor);
    }
}

void MainThreadEventLoopAdaptor::DestroyNode(Node* inNode) noexcept
{
    inNode->~Node();
    utility::SmallBlockAllocator::Dispose(inNode, sizeof(Node));
}

void MainThreadEventLoopAdaptor::QueueCall(const boost::function<void()>& inCall, int)
{
    if (inCall.empty()) {
        // Nothing to run; queued, it would throw bad_function_call on the main
        // thread, far from whoever queued it.
        return;
    }
    void* memory = utility::SmallBlockAllocator::Allocate(sizeof(Node));
    Node* node = nullptr;
    try {
        node = new (memory) Node(inCall);
    } catch (...) {
        utility::SmallBlockAllocator::Dispose(memory, sizeof(Node));
        throw;
    }
    WakeUpHandler wakeUp;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mLast != nullptr) {
            mLast->mNext = node;
        } else {
            mFirst = node;
        }
        mLast = node;
        if (++mWaiting == 1) {
            SignalWakeUpDescriptor();
            wakeUp = mWakeUp;
        }
        if (mWaiting > mHighestWaiting.load(std::memory_order_relaxed)) {
            mHighestWaiting.store(mWaiting, std::memory_order_relaxed);
        }
    }
    // Outside the lock: the handler may queue, or ask how much is queued.
    if (wakeUp) {
        (*wakeUp)();
    }
}

bool MainThreadEventLoopAdaptor::CanRunQueuedCalls()
{
    if (std::this_thread::get_id() != mOwner) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    return mWaiting != 0;
}

MainThreadEventLoopAdaptor::Node* MainThreadEventLoopAdaptor::TakeBatchCall()
{
    if (mBatchLast == nullptr) {
        return nullptr;
    }
    Node* node = mFirst;
    mFirst = node->mNext;
    if (mFirst == nullptr) {
        mLast = nullptr;
    }
    if (node == mBatchLast) {
        mBatchLast = nullptr;
    }
    --mInBatch;
    return node;
}

MainThreadEventLoopAdaptor::WakeUpHandler MainThreadEventLoopAdaptor::ReturnBatchToQueue()
{
    WakeUpHandler wakeUp;
    if (mBatchLast == nullptr) {
        return wakeUp;
    }
    // The batch is the front of the list, so giving it back moves no call.
    mBatchLast = nullptr;
    // Calls queued during the run have woken the loop already; calls put back
    // into a queue that was empty have not.
    const bool wasEmpty = mWaiting == 0;
    mWaiting += mInBatch;
    mInBatch = 0;
    if (mWaiting > mHighestWaiting.load(std::memory_order_relaxed)) {
        mHighestWaiting.store(mWaiting, std::memory_order_relaxed);
    }
    if (wasEmpty) {
        SignalWakeUpDescriptor();
        wakeUp = mWakeUp;
    }
    return wakeUp;
}

void MainThreadEventLoopAdaptor::RunQueuedCalls()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Cleared together with taking the batch: a call queued from here on
        // finds the queue empty and signals again.
        ClearWakeUpDescriptor();
        if (mWaiting != 0) {
            mBatchLast = mLast;
            mInBatch += mWaiting;
            mWaiting = 0;
        }
    }
    for (;;) {
        Node* node = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            node = TakeBatchCall();
        }
        if (node == nullptr) {
            return;
        }
        try {
            node->mCall();
        } catch (...) {
            // The failing call has had its one run. The calls after it go
            // back to the front of the queue, in order, ahead of the calls
            // queued meanwhile.
            DestroyNode(node);
            WakeUpHandler wakeUp;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                wakeUp = ReturnBatchToQueue();
            }
            if (wakeUp) {
                (*wakeUp)();
            }
            throw;
        }
        // Destroyed here, on this thread, as soon as it has run, whatever it
        // owns.
        DestroyNode(node);
    }
}

void MainThreadEventLoopAdaptor::SetWakeUpHandler(const boost::function<void()>& inHandler)
{
    WakeUpHandler handler;
    if (!inHandler.empty()) {
        handler = boost::make_shared<const boost::function<void()>>(inHandler);
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mWakeUp.swap(handler);
    }
    // The previous handler, if this was its last holder, is destroyed here.
}

std::size_t MainThreadEventLoopAdaptor::QueuedCallCount()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWaiting;
}

std::size_t MainThreadEventLoopAdaptor::HighestQueuedCallCount()
{
    return mHighestWaiting.load(std::memory_order_relaxed);
}

int MainThreadEventLoopAdaptor::GetWakeUpDescriptor()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mDescriptorRequested) {
        mDescriptorRequested = true;
        mWakeUpDescriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (mWaiting != 0) {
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
