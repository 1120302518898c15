// MainThreadEventLoopAdaptor.h: the adaptor that RegisterCurrentThreadAsMainThread
// hands out: a queue of calls for the thread that created it.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "hesk/threads/MainThread.h"

namespace hesk {
namespace threads {

class MainThreadEventLoopAdaptor final : public AsyncEventLoopAdaptor {
public:
    MainThreadEventLoopAdaptor();
    ~MainThreadEventLoopAdaptor() override;
    MainThreadEventLoopAdaptor(const MainThreadEventLoopAdaptor&) = delete;
    MainThreadEventLoopAdaptor& operator=(const MainThreadEventLoopAdaptor&) = delete;

    void QueueCall(const boost::function<void()>& inCall, int inFlags) override;
    bool CanRunQueuedCalls() override;
    void RunQueuedCalls() override;
    void SetWakeUpHandler(const boost::function<void()>& inHandler) override;
    std::size_t QueuedCallCount() override;
    int GetWakeUpDescriptor() override;
    std::size_t HighestQueuedCallCount() override;

private:
    // One queued call. Made, filled and destroyed outside mMutex, so that
    // the copy, the run and the destruction of the call (code of whoever
    // queued it) never run under the lock; under it only links move.
    struct Node;
    using WakeUpHandler = boost::shared_ptr<const boost::function<void()>>;

    static void DestroyNode(Node* inNode) noexcept;

    // Under mMutex: the next call of the running batch, or null.
    Node* TakeBatchCall();
    // Under mMutex: the rest of the running batch goes back to the front of
    // the queue; returns the wake-up handler to call if that made the queue
    // stop being empty.
    WakeUpHandler ReturnBatchToQueue();

    // Makes mWakeUpDescriptor readable, or clears it; under mMutex, so that it
    // is readable exactly while calls wait.
    void SignalWakeUpDescriptor();
    void ClearWakeUpDescriptor();

    const std::thread::id mOwner;
    std::mutex mMutex;
    // One list, oldest first: the running batch (mInBatch calls up to mBatchLast,
    // taken by the runs in progress), then the calls waiting (mWaiting of them). A run
    // that starts takes every waiting call into the batch behind what the runs
    // in progress have not yet run, so a nested run goes on with the outer
    // batch first.
    Node* mFirst = nullptr;
    Node* mLast = nullptr;
    Node* mBatchLast = nullptr;
    std::size_t mInBatch = 0;
    std::size_t mWaiting = 0;
    std::atomic<std::size_t> mHighestWaiting{0};
    WakeUpHandler mWakeUp;
    // Made on the first GetWakeUpDescriptor: a host that runs the queue by
    // other means pays no system call per batch.
    int mWakeUpDescriptor = -1;
    bool mDescriptorRequested = false;
    bool mSignalled = false;
};

}  // namespace threads
}  // namespace hesk
