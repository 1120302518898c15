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
    // queued it) never run under the lock; under it only pointers move.
    struct Node;
    // A small block of pointers to nodes, so that a run reads the pointers
    // in order and can fetch the nodes ahead of their turn.
    struct Segment;
    using WakeUpHandler = boost::shared_ptr<const boost::function<void()>>;

    // Calls in a list of segments, oldest first. Two lists join, and a list
    // gives up its first call, at a cost that does not depend on their length.
    struct Calls {
        Segment* mFirst = nullptr;
        Segment* mLast = nullptr;
        std::size_t mCount = 0;
    };

    static void DestroyNode(Node* inNode) noexcept;
    static void Append(Calls& ioCalls, Calls& ioMore) noexcept;
    // Appends inNode; may allocate a segment (std::bad_alloc).
    static void Push(Calls& ioCalls, Node* inNode);
    static Node* TakeFirst(Calls& ioCalls) noexcept;

    // Runs the calls of ioBatch, oldest first, until it is empty. If a call
    // throws, the rest of ioBatch goes back to the front of the waiting calls
    // and the exception leaves.
    void RunBatch(Calls& ioBatch);
    // The calls of ioCalls go back to the front of the waiting calls, ahead
    // of those queued meanwhile; the loop is woken if the queue was empty.
    void GiveBack(Calls& ioCalls);

    // Makes mWakeUpDescriptor readable, or clears it; under mMutex, so that it
    // is readable exactly while calls wait.
    void SignalWakeUpDescriptor();
    void ClearWakeUpDescriptor();

    const std::thread::id mOwner;
    std::mutex mMutex;
    // Under mMutex: the calls waiting, not yet taken by a run.
    Calls mWaiting;
    std::atomic<std::size_t> mHighestWaiting{0};
    // The thread whose runs own mBatch (none while no run is in progress).
    // A run takes the waiting calls behind what is left of mBatch, so a
    // nested run goes on with the outer batch first. mBatch and mRunDepth
    // are touched only by that thread, without the lock: a run costs two
    // lock sections, however many calls it runs. A run on another thread
    // while one is in progress runs the waiting calls on its own.
    std::thread::id mRunner;
    Calls mBatch;
    unsigned mRunDepth = 0;
    WakeUpHandler mWakeUp;
    // Made on the first GetWakeUpDescriptor: a host that runs the queue by
    // other means pays no system call per batch.
    int mWakeUpDescriptor = -1;
    bool mDescriptorRequested = false;
    bool mSignalled = false;
};

}  // namespace threads
}  // namespace hesk
