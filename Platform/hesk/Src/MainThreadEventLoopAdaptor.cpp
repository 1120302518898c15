#include "MainThreadEventLoopAdaptor.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include <boost/make_shared.hpp>
#include <sys/eventfd.h>
#include <unistd.h>

#include "hesk/utility/SmallBlockAllocator.h"

namespace hesk {
namespace threads {

namespace {

using Call = boost::function<void()>;
using Mutex = internal::SpinningMutex;

// The states of a slot. A run that finds a slot still kReserved marks it
// kLeft; the queuing thread that then marks it done finds kLeft and wakes the
// loop.
enum SlotState : std::uint8_t { kReserved, kReady, kFailed, kLeft };

// Empty segments kept for later calls: at least enough for a queue that a
// loop keeps running (one segment being filled, one being run, a few in
// between). A run may keep as many as the run before it emptied, up to
// kMostSpareSegments (1 MB, some 28,000 calls): a backlog that comes back
// run after run finds its segments waiting, while a burst after quiet runs
// gives its segments back as soon as it has run.
constexpr std::size_t kSpareSegments = 16;
constexpr std::size_t kMostSpareSegments = 4096;

}  // namespace

// Sized to the allocator's largest small block. mEnd is written only under
// mMutex, and only while the segment is the last of mWaiting and not
// sealed; a run takes a segment under mMutex and seals it, so that the runs
// read mEnd without the lock. mBegin belongs to the run holding the segment.
struct MainThreadEventLoopAdaptor::Segment {
    static constexpr std::uint32_t kSlots = 7;

    Segment* mNext;
    std::uint32_t mBegin;  // the first slot not yet taken by a run
    std::uint32_t mEnd;    // the first slot not yet reserved
    std::atomic<std::uint8_t> mStates[kSlots];
    bool mSealed;  // taken by a run once: no slot is reserved in it any more
    alignas(Call) unsigned char mSlots[kSlots][sizeof(Call)];

    Call* SlotCall(std::uint32_t inSlot) { return reinterpret_cast<Call*>(mSlots[inSlot]); }
};

AsyncEventLoopAdaptor::~AsyncEventLoopAdaptor() = default;

void AsyncEventLoopAdaptor::QueueMovedCall(boost::function<void()>&& ioCall, int inFlags)
{
    QueueCall(ioCall, inFlags);
    ioCall.clear();
}

MainThreadEventLoopAdaptor::MainThreadEventLoopAdaptor()
    : mOwner(std::this_thread::get_id()), mSpareLimit(kSpareSegments)
{
}

namespace {

template <class Segment>
void DisposeSegments(Segment* inFirst) noexcept
{
    while (inFirst != nullptr) {
        Segment* next = inFirst->mNext;
        utility::SmallBlockAllocator::Dispose(inFirst, static_cast<unsigned>(sizeof(Segment)));
        inFirst = next;
    }
}

}  // namespace

MainThreadEventLoopAdaptor::~MainThreadEventLoopAdaptor()
{
    // Nobody else can reach the adaptor any more, so every reserved slot has
    // been marked done: the calls that never ran are destroyed here, oldest
    // first, without the lock.
    Append(mBatch, mWaiting);
    Segment* segment = mBatch.mFirst;
    while (segment != nullptr) {
        for (std::uint32_t slot = segment->mBegin; slot < segment->mEnd; ++slot) {
            if (segment->mStates[slot].load(std::memory_order_acquire) == kReady) {
                segment->SlotCall(slot)->~Call();
            }
        }
        Segment* next = segment->mNext;
        utility::SmallBlockAllocator::Dispose(segment, static_cast<unsigned>(sizeof(Segment)));
        segment = next;
    }
    DisposeSegments(mRecycled);
    DisposeSegments(mSpare);
    if (mWakeUpDescriptor >= 0) {
        ::close(mWakeUpDescriptor);
    }
}

void MainThreadEventLoopAdaptor::Append(Calls& ioCalls, Calls& ioMore) noexcept
{
    if (ioMore.mFirst == nullptr) {
        return;
    }
    if (ioCalls.mLast != nullptr) {
        ioCalls.mLast->mNext = ioMore.mFirst;
    } else {
        ioCalls.mFirst = ioMore.mFirst;
    }
    ioCalls.mLast = ioMore.mLast;
    ioCalls.mCount += ioMore.mCount;
    ioMore = Calls();
}

MainThreadEventLoopAdaptor::Segment* MainThreadEventLoopAdaptor::Reserve(std::uint32_t& outSlot)
{
    static_assert(sizeof(Segment) <= 256, "a segment is one of the small-block allocator's blocks");
    Segment* last = mWaiting.mLast;
    if (last == nullptr || last->mSealed || last->mEnd == Segment::kSlots) {
        Segment* segment = mSpare;
        if (segment != nullptr) {
            mSpare = segment->mNext;
            --mSpareCount;
        } else {
            segment = static_cast<Segment*>(
                utility::SmallBlockAllocator::Allocate(static_cast<unsigned>(sizeof(Segment))));
        }
        segment->mNext = nullptr;
        segment->mBegin = 0;
        segment->mEnd = 0;
        segment->mSealed = false;
        for (std::atomic<std::uint8_t>& state : segment->mStates) {
            state.store(kReserved, std::memory_order_relaxed);
        }
        if (last != nullptr) {
            last->mNext = segment;
        } else {
            mWaiting.mFirst = segment;
        }
        mWaiting.mLast = segment;
        last = segment;
    }
    outSlot = last->mEnd++;
    ++mWaiting.mCount;
    return last;
}

void MainThreadEventLoopAdaptor::NoteWaitingCount() noexcept
{
    mWaitingCount.store(mWaiting.mCount, std::memory_order_release);
    if (mWaiting.mCount > mHighestWaiting.load(std::memory_order_relaxed)) {
        mHighestWaiting.store(mWaiting.mCount, std::memory_order_relaxed);
    }
}

void MainThreadEventLoopAdaptor::Wake(std::unique_lock<Mutex>& ioLock)
{
    SignalWakeUpDescriptor();
    WakeUpHandler wakeUp = mWakeUp;
    ioLock.unlock();
    // Outside the lock: the handler may queue, or ask how much is queued.
    if (wakeUp) {
        (*wakeUp)();
    }
}

void MainThreadEventLoopAdaptor::Publish(Segment* inSegment, std::uint32_t inSlot, bool inCopied)
{
    // Once the state is stored the slot may be run, and its segment recycled,
    // at any moment: nothing here touches the segment afterwards.
    const std::uint8_t before =
        inSegment->mStates[inSlot].exchange(inCopied ? kReady : kFailed, std::memory_order_acq_rel);
    if (before == kLeft) {
        std::unique_lock<Mutex> lock(mMutex);
        Wake(lock);
    }
}

void MainThreadEventLoopAdaptor::Recycle(Segment* inSegment, bool inOwnsBatch) noexcept
{
    if (inOwnsBatch) {
        ++mRunSegments;
    }
    if (inOwnsBatch && mRecycledCount < mSpareLimit) {
        inSegment->mNext = mRecycled;
        mRecycled = inSegment;
        ++mRecycledCount;
        return;
    }
    utility::SmallBlockAllocator::Dispose(inSegment, static_cast<unsigned>(sizeof(Segment)));
}

void MainThreadEventLoopAdaptor::QueueCall(const boost::function<void()>& inCall, int)
{
    Enqueue(inCall);
}

void MainThreadEventLoopAdaptor::QueueMovedCall(boost::function<void()>&& ioCall, int)
{
    Enqueue(std::move(ioCall));
}

template <class CallReference>
void MainThreadEventLoopAdaptor::Enqueue(CallReference&& inCall)
{
    if (inCall.empty()) {
        // Nothing to run; queued, it would throw bad_function_call on the main
        // thread, far from whoever queued it.
        return;
    }
    Segment* segment = nullptr;
    std::uint32_t slot = 0;
    {
        std::unique_lock<Mutex> lock(mMutex);
        segment = Reserve(slot);
        NoteWaitingCount();
        if (mWaiting.mCount == 1) {
            // Woken before the copy is in: a run that comes first stops at
            // the slot, and Publish wakes the loop again.
            Wake(lock);
        }
    }
    try {
        // A copy may throw, and so may a move: Boost moves a function object
        // held inside the boost::function by copying it.
        new (segment->SlotCall(slot)) Call(std::forward<CallReference>(inCall));
    } catch (...) {
        // The slot stays in the queue, empty; a run passes over it.
        Publish(segment, slot, false);
        throw;
    }
    Publish(segment, slot, true);
}

bool MainThreadEventLoopAdaptor::CanRunQueuedCalls()
{
    if (std::this_thread::get_id() != mOwner) {
        return false;
    }
    // Without the lock: a loop that asks while its queue is empty does not
    // take the queuing threads' lock from them each time.
    return mWaitingCount.load(std::memory_order_acquire) != 0;
}

void MainThreadEventLoopAdaptor::GiveBack(Calls& ioCalls, bool inWake)
{
    if (ioCalls.mFirst == nullptr) {
        return;
    }
    std::unique_lock<Mutex> lock(mMutex);
    // Calls queued during the run have woken the loop already; calls put
    // back into a queue that was empty have not.
    const bool wasEmpty = mWaiting.mCount == 0;
    Append(ioCalls, mWaiting);
    mWaiting = ioCalls;
    ioCalls = Calls();
    NoteWaitingCount();
    if (wasEmpty && inWake) {
        Wake(lock);
    }
}

void MainThreadEventLoopAdaptor::RunBatch(Calls& ioBatch, bool inOwnsBatch)
{
    while (Segment* first = ioBatch.mFirst) {
        const std::uint32_t slot = first->mBegin;
        std::atomic<std::uint8_t>& state = first->mStates[slot];
        std::uint8_t now = state.load(std::memory_order_acquire);
        if (now == kReserved && state.compare_exchange_strong(now, kLeft, std::memory_order_acq_rel,
                                                              std::memory_order_acquire)) {
            now = kLeft;
        }
        if (now == kLeft) {
            // Its call is still being copied: it and the calls after it wait,
            // and the thread copying it wakes the loop when it is in.
            GiveBack(ioBatch, false);
            return;
        }
        // Taken before it runs, so that a nested run goes on after it. Its
        // segment, when this was its last call, is recycled only once the
        // call, which lives in it, has been destroyed.
        ++first->mBegin;
        --ioBatch.mCount;
        Segment* emptied = nullptr;
        if (first->mBegin == first->mEnd) {
            ioBatch.mFirst = first->mNext;
            if (ioBatch.mFirst == nullptr) {
                ioBatch.mLast = nullptr;
            }
            emptied = first;
        }
        if (now == kReady) {
            Call* const call = first->SlotCall(slot);
            try {
                (*call)();
            } catch (...) {
                // The failing call has had its one run. The calls after it go
                // back to the front of the queue, in order, ahead of the calls
                // queued meanwhile; moving them moves no call.
                call->~Call();
                if (emptied != nullptr) {
                    Recycle(emptied, inOwnsBatch);
                }
                GiveBack(ioBatch, true);
                throw;
            }
            // Destroyed here, on this thread, as soon as it has run, whatever
            // it owns.
            call->~Call();
        }
        if (emptied != nullptr) {
            Recycle(emptied, inOwnsBatch);
        }
    }
}

void MainThreadEventLoopAdaptor::RunQueuedCalls()
{
    const std::thread::id self = std::this_thread::get_id();
    Calls taken;
    bool ownsBatch = false;
    {
        std::lock_guard<Mutex> lock(mMutex);
        // Cleared together with taking the batch: a call queued from here on
        // finds the queue empty and signals again.
        ClearWakeUpDescriptor();
        if (mRunner == std::thread::id() || mRunner == self) {
            mRunner = self;
            ownsBatch = true;
        }
        taken = mWaiting;
        mWaiting = Calls();
        mWaitingCount.store(0, std::memory_order_relaxed);
        if (taken.mLast != nullptr) {
            taken.mLast->mSealed = true;
        }
    }
    if (!ownsBatch) {
        RunBatch(taken, false);
        return;
    }
    // Behind what the runs in progress on this thread have not yet run.
    Append(mBatch, taken);
    ++mRunDepth;
    try {
        RunBatch(mBatch, true);
    } catch (...) {
        EndRun();
        throw;
    }
    EndRun();
}

void MainThreadEventLoopAdaptor::EndRun() noexcept
{
    if (--mRunDepth != 0) {
        return;
    }
    // The segments this run emptied become spares, up to the bound that the
    // next run keeps (as many as this run emptied); the rest, and spares
    // beyond that bound, go back to the allocator after unlocking.
    Segment* extra = nullptr;
    {
        std::lock_guard<Mutex> lock(mMutex);
        mRunner = std::thread::id();
        mSpareLimit = std::max(kSpareSegments, std::min(kMostSpareSegments, mRunSegments));
        mRunSegments = 0;
        while (mRecycled != nullptr) {
            Segment* segment = mRecycled;
            mRecycled = segment->mNext;
            segment->mNext = mSpare;
            mSpare = segment;
            ++mSpareCount;
        }
        mRecycledCount = 0;
        while (mSpareCount > mSpareLimit) {
            Segment* segment = mSpare;
            mSpare = segment->mNext;
            --mSpareCount;
            segment->mNext = extra;
            extra = segment;
        }
    }
    DisposeSegments(extra);
}

void MainThreadEventLoopAdaptor::SetWakeUpHandler(const boost::function<void()>& inHandler)
{
    WakeUpHandler handler;
    if (!inHandler.empty()) {
        handler = boost::make_shared<const boost::function<void()>>(inHandler);
    }
    {
        std::lock_guard<Mutex> lock(mMutex);
        mWakeUp.swap(handler);
    }
    // The previous handler, if this was its last holder, is destroyed here.
}

std::size_t MainThreadEventLoopAdaptor::QueuedCallCount()
{
    std::lock_guard<Mutex> lock(mMutex);
    return mWaiting.mCount;
}

std::size_t MainThreadEventLoopAdaptor::HighestQueuedCallCount()
{
    return mHighestWaiting.load(std::memory_order_relaxed);
}

int MainThreadEventLoopAdaptor::GetWakeUpDescriptor()
{
    std::lock_guard<Mutex> lock(mMutex);
    if (!mDescriptorRequested) {
        mDescriptorRequested = true;
        mWakeUpDescriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (mWaiting.mCount != 0) {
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
