#include "MainThreadEventLoopAdaptor.h"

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
// How many calls ahead a run fetches the next node.
constexpr std::uint32_t kAhead = 4;
}  // namespace

struct MainThreadEventLoopAdaptor::Node {
    explicit Node(const boost::function<void()>& inCall) : mCall(inCall) {}

    boost::function<void()> mCall;
};

// Sized to the allocator's largest small block.
struct MainThreadEventLoopAdaptor::Segment {
    static constexpr std::uint32_t kSlots = 30;

    Segment* mNext;
    std::uint32_t mBegin;  // the first slot not yet taken
    std::uint32_t mEnd;    // the first slot not yet filled
    Node* mSlots[kSlots];
};

AsyncEventLoopAdaptor::~AsyncEventLoopAdaptor() = default;

MainThreadEventLoopAdaptor::MainThreadEventLoopAdaptor() : mOwner(std::this_thread::get_id()) {}

MainThreadEventLoopAdaptor::~MainThreadEventLoopAdaptor()
{
    // Nobody else can reach the adaptor any more: the calls that never ran
    // are destroyed here, oldest first, without the lock.
    Append(mBatch, mWaiting);
    while (Node* node = TakeFirst(mBatch)) {
        DestroyNode(node);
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

void MainThreadEventLoopAdaptor::Push(Calls& ioCalls, Node* inNode)
{
    Segment* last = ioCalls.mLast;
    if (last == nullptr || last->mEnd == Segment::kSlots) {
        auto* segment = static_cast<Segment*>(
            utility::SmallBlockAllocator::Allocate(static_cast<unsigned>(sizeof(Segment))));
        segment->mNext = nullptr;
        segment->mBegin = 0;
        segment->mEnd = 0;
        if (last != nullptr) {
            last->mNext = segment;
        } else {
            ioCalls.mFirst = segment;
        }
        ioCalls.mLast = segment;
        last = segment;
    }
    last->mSlots[last->mEnd++] = inNode;
    ++ioCalls.mCount;
}

MainThreadEventLoopAdaptor::Node* MainThreadEventLoopAdaptor::TakeFirst(Calls& ioCalls) noexcept
{
    Segment* first = ioCalls.mFirst;
    if (first == nullptr) {
        return nullptr;
    }
    Node* node = first->mSlots[first->mBegin++];
    --ioCalls.mCount;
    if (first->mBegin == first->mEnd) {
        ioCalls.mFirst = first->mNext;
        if (ioCalls.mFirst == nullptr) {
            ioCalls.mLast = nullptr;
        }
        utility::SmallBlockAllocator::Dispose(first, static_cast<unsigned>(sizeof(Segment)));
    } else if (first->mBegin + kAhead < first->mEnd) {
        // The nodes were written on the queuing threads: fetch one a few
        // calls ahead, so that a run does not wait for each in turn.
        __builtin_prefetch(first->mSlots[first->mBegin + kAhead]);
    }
    return node;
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
        std::unique_lock<std::mutex> lock(mMutex);
        try {
            Push(mWaiting, node);
        } catch (...) {
            lock.unlock();
            DestroyNode(node);
            throw;
        }
        if (mWaiting.mCount == 1) {
            SignalWakeUpDescriptor();
            wakeUp = mWakeUp;
        }
        if (mWaiting.mCount > mHighestWaiting.load(std::memory_order_relaxed)) {
            mHighestWaiting.store(mWaiting.mCount, std::memory_order_relaxed);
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
    return mWaiting.mCount != 0;
}

void MainThreadEventLoopAdaptor::GiveBack(Calls& ioCalls)
{
    if (ioCalls.mFirst == nullptr) {
        return;
    }
    WakeUpHandler wakeUp;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Calls queued during the run have woken the loop already; calls put
        // back into a queue that was empty have not.
        const bool wasEmpty = mWaiting.mCount == 0;
        Append(ioCalls, mWaiting);
        mWaiting = ioCalls;
        ioCalls = Calls();
        if (mWaiting.mCount > mHighestWaiting.load(std::memory_order_relaxed)) {
            mHighestWaiting.store(mWaiting.mCount, std::memory_order_relaxed);
        }
        if (wasEmpty) {
            SignalWakeUpDescriptor();
            wakeUp = mWakeUp;
        }
    }
    if (wakeUp) {
        (*wakeUp)();
    }
}

void MainThreadEventLoopAdaptor::RunBatch(Calls& ioBatch)
{
    while (Node* node = TakeFirst(ioBatch)) {
        try {
            node->mCall();
        } catch (...) {
            // The failing call has had its one run. The calls after it go
            // back to the front of the queue, in order, ahead of the calls
            // queued meanwhile; moving them moves no call.
            DestroyNode(node);
            GiveBack(ioBatch);
            throw;
        }
        // Destroyed here, on this thread, as soon as it has run, whatever it
        // owns.
        DestroyNode(node);
    }
}

void MainThreadEventLoopAdaptor::RunQueuedCalls()
{
    const std::thread::id self = std::this_thread::get_id();
    Calls taken;
    bool ownsBatch = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Cleared together with taking the batch: a call queued from here on
        // finds the queue empty and signals again.
        ClearWakeUpDescriptor();
        if (mRunner == std::thread::id() || mRunner == self) {
            mRunner = self;
            ownsBatch = true;
        }
        taken = mWaiting;
        mWaiting = Calls();
    }
    if (!ownsBatch) {
        RunBatch(taken);
        return;
    }
    // Behind what the runs in progress on this thread have not yet run.
    Append(mBatch, taken);
    ++mRunDepth;
    try {
        RunBatch(mBatch);
    } catch (...) {
        if (--mRunDepth == 0) {
            std::lock_guard<std::mutex> lock(mMutex);
            mRunner = std::thread::id();
        }
        throw;
    }
    if (--mRunDepth == 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRunner = std::thread::id();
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
    return mWaiting.mCount;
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
