// MainThreadEventLoopAdaptor.h: the adaptor that RegisterCurrentThreadAsMainThread
// hands out: a queue of calls for the thread that created it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "LockOrder.h"
#include "SpinningMutex.h"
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
    void QueueMovedCall(boost::function<void()>&& ioCall, int inFlags) override;
    bool CanRunQueuedCalls() override;
    void RunQueuedCalls() override;
    void SetWakeUpHandler(const boost::function<void()>& inHandler) override;
    std::size_t QueuedCallCount() override;
    int GetWakeUpDescriptor() override;
    std::size_t HighestQueuedCallCount() override;

private:
    // Queued calls live in the slots of small segments, oldest first. Under
    // mMutex a queuing thread only reserves a slot; it copies the call into
    // the slot after unlocking and then marks the slot ready, so that the
    // copy, the run and the destruction of a call (code of whoever queued
    // it) never run under the lock. A run that reaches a slot whose call is
    // still being copied stops there and leaves it, and the calls after it,
    // waiting: the queuing thread wakes the loop again once its copy is in.
    struct Segment;
    using Mutex = internal::SpinningMutex;
    using WakeUpHandler = boost::shared_ptr<const boost::function<void()>>;

    // Calls in a list of segments, oldest first. Two lists join, and a list
    // gives up its first call, at a cost that does not depend on their length.
    struct Calls {
        Segment* mFirst = nullptr;
        Segment* mLast = nullptr;
        std::size_t mCount = 0;
    };

    static void Append(Calls& ioCalls, Calls& ioMore) noexcept;
    // Under mMutex: a slot at the end of mWaiting; may allocate a segment
    // (std::bad_alloc).
    Segment* Reserve(std::uint32_t& outSlot);
    // Marks the reserved slot done (its call copied in, or not, when the copy
    // threw) and wakes the loop if a run stopped at it.
    void Publish(Segment* inSegment, std::uint32_t inSlot, bool inCopied);
    // Reserves a slot and puts the call into it, copied from a const
    // reference or moved from an rvalue.
    template <class CallReference>
    void Enqueue(CallReference&& inCall);
    // A segment whose calls have all been taken goes back to the spares (or
    // to the allocator beyond the few that are kept).
    void Recycle(Segment* inSegment, bool inOwnsBatch) noexcept;
    void Wake(std::unique_lock<Mutex>& ioLock);
    // Under mMutex, after mWaiting.mCount has changed.
    void NoteWaitingCount() noexcept;

    // Runs the calls of ioBatch, oldest first, until it is empty. If a call
    // throws, the rest of ioBatch goes back to the front of the waiting calls
    // and the exception leaves.
    // A run that stops at a call still being copied returns without waking
    // the loop: the queuing thread does that.
    void RunBatch(Calls& ioBatch, bool inOwnsBatch);
    // The calls of ioCalls go back to the front of the waiting calls, ahead
    // of those queued meanwhile; the loop is woken if the queue was empty and
    // inWake is set.
    void GiveBack(Calls& ioCalls, bool inWake);
    // The end of a run that owns mBatch; the outermost hands the segments it
    // emptied to the spares and lets other threads own the batch again.
    void EndRun() noexcept;

    // Makes mWakeUpDescriptor readable, or clears it; under mMutex, so that it
    // is readable exactly while calls wait.
    void SignalWakeUpDescriptor();
    void ClearWakeUpDescriptor();

    // The members fall into three groups of their own cache lines, so that
    // the queuing threads (which write the first group for each call) and
    // the running thread (which writes the second for each call it runs) do
    // not take lines from each other for every call. The third group is
    // touched once every few calls.
    static constexpr std::size_t kLine = 64;

    // Written by the queuing threads.
    Mutex mMutex{threads::LockOrder::kMainThreadQueue};
    // Under mMutex: the calls waiting, not yet taken by a run.
    Calls mWaiting;
    // mWaiting.mCount, written under mMutex and read without it.
    std::atomic<std::size_t> mWaitingCount{0};
    std::atomic<std::size_t> mHighestWaiting{0};

    // Written by the running thread.
    alignas(kLine) const std::thread::id mOwner;
    // The thread whose runs own mBatch (none while no run is in progress).
    // A run takes the waiting calls behind what is left of mBatch, so a
    // nested run goes on with the outer batch first. mBatch and mRunDepth
    // are touched only by that thread, without the lock: a run costs two
    // lock sections, however many calls it runs. A run on another thread
    // while one is in progress runs the waiting calls on its own.
    std::thread::id mRunner;
    Calls mBatch;
    unsigned mRunDepth = 0;
    // Segments emptied by the runs that own mBatch, touched only by them;
    // they join mSpare when the outermost run ends.
    Segment* mRecycled = nullptr;
    std::size_t mRecycledCount = 0;
    // Segments emptied by the outermost run in progress, touched only by it.
    std::size_t mRunSegments = 0;
    // The most spare segments kept: written by the end of an outermost run
    // under mMutex, and read by the runs.
    std::size_t mSpareLimit;

    // Under mMutex: empty segments kept for the next calls, at most
    // mSpareLimit, so that a queue that is warm allocates nothing and a burst
    // that has run leaves little behind.
    alignas(kLine) Segment* mSpare = nullptr;
    std::size_t mSpareCount = 0;
    WakeUpHandler mWakeUp;
    // Made on the first GetWakeUpDescriptor: a host that runs the queue by
    // other means pays no system call per batch.
    int mWakeUpDescriptor = -1;
    bool mDescriptorRequested = false;
    bool mSignalled = false;
};

}  // namespace threads
}  // namespace hesk
