#include "VornMessaging/Messaging.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ContractReport.h"
#include "DiagnosticsEvents.h"
#include "MainThreadAdaptor.h"
#include "StationLifetime.h"
#include "ThreadStripes.h"
#include "VornMessaging/PredefinedStations.h"
#include "VornMessaging/StationRegistry.h"
#include "hesk/config/ModuleTeardown.h"
#include "hesk/threads/MainThread.h"
#include "hesk/threads/RecursiveMutex.h"
#include "LockOrder.h"
#include "hesk/threads/LockRank.h"

namespace Vorn {
namespace Messaging {

namespace {

using AdaptorPointer = boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor>;

// Serialises Initialize and Terminate; first in the lock order. It is held
// only while they change the library's state: no host code runs under it
// (station destructors, queued calls, the wake-up handler, report handlers,
// the log sink), so any of those may wait for a thread that starts or stops
// the library. Never destroyed, for the threads that still start or stop the
// library while the process exits.
hesk::config::NeverDestroyed<hesk::threads::RecursiveMutex> sLifecycleLockStorage{
    hesk::threads::LockOrder::kLifecycle};
hesk::threads::RecursiveMutex& sLifecycleLock = sLifecycleLockStorage.Get();
// Initialize calls not yet matched by Terminate; only under sLifecycleLock.
int sInitializationCount HESK_GUARDED_BY(sLifecycleLock) = 0;
// Raised by every start of the library; only under sLifecycleLock. A final
// Terminate stops posting only if no start came between its decision to stop
// and that point.
std::uint64_t sGeneration HESK_GUARDED_BY(sLifecycleLock) = 0;

// The main-thread adaptor handle. It is written only under sLifecycleLock, but
// posting reads it from any thread without that lock, so the pointer itself
// has a mutex of its own. That mutex is never held while anything else runs:
// an adaptor that is let go is released after it has been unlocked, since its
// destructor destroys whatever calls are still queued.
//
// Process exit leaves both alone, as a thread may still be reading the
// handle (for the counters, say); the handle lets go of its adaptor only when
// the library is unloaded.
hesk::threads::RankedMutex sAdaptorMutex{hesk::threads::LockOrder::kAdaptorHandle};
static_assert(std::is_trivially_destructible<hesk::threads::RankedMutex>::value,
              "the adaptor's mutex outlives process exit");
hesk::config::KeptAtExit<AdaptorPointer> sAdaptorHandle;

// Set at unload, when nothing may be logged any more.
std::atomic<bool> sUnloading{false};

// Queued calls destroyed unrun with an adaptor that the library let go of;
// for diagnostics.
std::atomic<std::uint64_t> sQueuedCallsDropped{0};

// What the library's reference to an adaptor does when the last copy of it
// goes, the library's or one that the host took from MainThreadEventLoop:
// the calls still queued are counted and logged as dropped, then destroyed,
// unrun, with the adaptor. Every copy is let go of with no lock of the
// library held, since those calls are the host's.
struct AdaptorRelease {
    AdaptorPointer mAdaptor;

    void operator()(hesk::threads::AsyncEventLoopAdaptor*) noexcept
    {
        AdaptorPointer adaptor;
        adaptor.swap(mAdaptor);
        if (!sUnloading.load(std::memory_order_acquire)) {
            const std::size_t unrun = adaptor->QueuedCallCount();
            sQueuedCallsDropped.fetch_add(unrun, std::memory_order_relaxed);
            Diagnostics::Internal::QueueReleased(unrun);
        }
    }
};

AdaptorPointer Adopt(AdaptorPointer inAdaptor)
{
    hesk::threads::AsyncEventLoopAdaptor* const adaptor = inAdaptor.get();
    return AdaptorPointer(adaptor, AdaptorRelease{std::move(inAdaptor)});
}

// Puts inAdaptor into the handle and returns what the handle held before.
AdaptorPointer ExchangeAdaptor(AdaptorPointer inAdaptor)
{
    hesk::threads::LockGuard<hesk::threads::RankedMutex> lock(sAdaptorMutex);
    sAdaptorHandle.Get().swap(inAdaptor);
    return inAdaptor;
}

// The adaptor that posts and main-thread calls are queued on, for their fast
// path: they read it without a lock. Reading a copy of the handle instead
// would cost every post a mutex and a contended reference count.
//
// A call counts itself in the counter of the current epoch's slot while it
// uses the target. Retargeting stores the new target and opens a new epoch;
// it never waits. The previous target is kept alive, among the retired ones,
// until no call is counted in the slot of the epoch that it was the target
// of: a call that counts itself in a later epoch reads a later target. So a
// wake-up handler (run inside QueueCall) that waits for the main thread
// never holds up a Terminate there; its call is queued on the retired adaptor
// after the final run and destroyed unrun, as dropped, once it has returned.
//
// The counters are spread over stripes of a cache line each, picked by the
// calling thread's stack, so that threads posting at once do not take one
// counter's line from each other twice per post. A call gives back the count
// it took; a retired target waits for every stripe of its slot. Epochs go
// round four slots, so that a target retired at a stop waits only for calls
// of its own epoch, not for those of the next start, unless a call stays
// inside the queue over two starts.
constexpr unsigned kEpochSlots = 4;
std::atomic<hesk::threads::AsyncEventLoopAdaptor*> sQueueTarget{nullptr};
std::atomic<unsigned> sQueueEpoch{0};
struct alignas(64) QueueingStripe {
    std::atomic<int> mCalls[kEpochSlots] = {{0}, {0}, {0}, {0}};
};
QueueingStripe sQueueingCalls[Vorn::Internal::kThreadStripes];

QueueingStripe& StripeOfThisThread() noexcept
{
    return sQueueingCalls[Vorn::Internal::ThreadStripe()];
}

// True when no call counted in epoch slot inSlot is in progress.
bool NoQueueingCalls(unsigned inSlot) noexcept
{
    for (const QueueingStripe& stripe : sQueueingCalls) {
        if (stripe.mCalls[inSlot].load(std::memory_order_seq_cst) != 0) {
            return false;
        }
    }
    return true;
}

// Targets that calls may still use: each waits for the calls of its slot.
struct RetiredTarget {
    unsigned mSlot;
    AdaptorPointer mAdaptor;
};
struct RetiredTargets {
    hesk::threads::RankedMutex mMutex HESK_ACQUIRED_AFTER(sLifecycleLock){
        hesk::threads::LockOrder::kRetiredTargets};
    std::vector<RetiredTarget> mTargets HESK_GUARDED_BY(mMutex);
};
// Never destroyed, since a call may still be using one of them at unload;
// its list is freed then if no target waits any more (see UnloadGuard).
alignas(RetiredTargets) unsigned char sRetiredStorage[sizeof(RetiredTargets)];
RetiredTargets* const sRetired = new (sRetiredStorage) RetiredTargets;
// How many targets wait; read by every call as it gives its count back.
std::atomic<unsigned> sRetiredWaiting{0};

// Room for one more retired target, so that retiring cannot fail. Only under
// sLifecycleLock, before anything changes.
void ReserveRetirement()
{
    hesk::threads::LockGuard<hesk::threads::RankedMutex> lock(sRetired->mMutex);
    sRetired->mTargets.reserve(sRetired->mTargets.size() + 1);
}

// Lets go of every retired target that no call uses any more. A target's
// last reference destroys the calls left in it, so this runs with no lock of
// the library held.
void ReleaseRetiredTargets() noexcept
{
    for (;;) {
        AdaptorPointer released;
        {
            hesk::threads::LockGuard<hesk::threads::RankedMutex> lock(sRetired->mMutex);
            std::vector<RetiredTarget>& targets = sRetired->mTargets;
            const auto drained = std::find_if(
                targets.begin(), targets.end(),
                [](const RetiredTarget& inTarget) { return NoQueueingCalls(inTarget.mSlot); });
            if (drained == targets.end()) {
                return;
            }
            released.swap(drained->mAdaptor);
            *drained = std::move(targets.back());
            targets.pop_back();
            sRetiredWaiting.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
}

// Gives back a count taken in ioCounter. Whoever gives back the last count of
// a slot that a retired target waits for sees the target waiting (the count
// and sRetiredWaiting are both sequentially consistent) and lets go of it.
void GiveBackCount(std::atomic<int>& ioCounter) noexcept
{
    ioCounter.fetch_sub(1, std::memory_order_seq_cst);
    if (sRetiredWaiting.load(std::memory_order_seq_cst) != 0) {
        ReleaseRetiredTargets();
    }
}

// Counts a queuing call in the current epoch for its lifetime.
class QueueingCall {
public:
    QueueingCall()
    {
        QueueingStripe& stripe = StripeOfThisThread();
        unsigned epoch = sQueueEpoch.load(std::memory_order_seq_cst);
        for (;;) {
            stripe.mCalls[epoch % kEpochSlots].fetch_add(1, std::memory_order_seq_cst);
            // Still the same epoch after counting: a retargeting that opens the
            // next one comes after the count, and its target waits for it.
            const unsigned now = sQueueEpoch.load(std::memory_order_seq_cst);
            if (now == epoch) {
                break;
            }
            GiveBackCount(stripe.mCalls[epoch % kEpochSlots]);
            epoch = now;
        }
        mCounter = &stripe.mCalls[epoch % kEpochSlots];
    }
    ~QueueingCall() { GiveBackCount(*mCounter); }
    QueueingCall(const QueueingCall&) = delete;
    QueueingCall& operator=(const QueueingCall&) = delete;

private:
    std::atomic<int>* mCounter;
};

// Makes inAdaptor (or none) the target in place of inPrevious (or none), which
// joins the retired targets, room for it reserved. Never waits. Only under
// sLifecycleLock; the caller keeps its own reference to inPrevious until it
// has released that lock, and then calls ReleaseRetiredTargets.
void RetargetQueue(hesk::threads::AsyncEventLoopAdaptor* inAdaptor,
                   const AdaptorPointer& inPrevious) noexcept
{
    sQueueTarget.store(inAdaptor, std::memory_order_seq_cst);
    const unsigned oldEpoch = sQueueEpoch.fetch_add(1, std::memory_order_seq_cst);
    if (inPrevious) {
        {
            hesk::threads::LockGuard<hesk::threads::RankedMutex> lock(sRetired->mMutex);
            sRetired->mTargets.push_back(RetiredTarget{oldEpoch % kEpochSlots, inPrevious});
        }
        sRetiredWaiting.fetch_add(1, std::memory_order_seq_cst);
    }
}

// At unload: posting must not reach the adaptor that the handle lets go of. A
// call still queuing at that moment keeps it, leaked: unloading never waits
// for other threads. At process exit posting goes on to the adaptor, which the
// handle keeps.
struct UnloadGuard {
    UnloadGuard() = default;
    UnloadGuard(const UnloadGuard&) = delete;
    UnloadGuard& operator=(const UnloadGuard&) = delete;
    ~UnloadGuard()
    {
        if (!hesk::config::ModuleIsUnloading()) {
            return;
        }
        sUnloading.store(true, std::memory_order_release);
        sQueueTarget.store(nullptr, std::memory_order_seq_cst);
        const unsigned oldEpoch = sQueueEpoch.fetch_add(1, std::memory_order_seq_cst);
        if (!NoQueueingCalls(oldEpoch % kEpochSlots)) {
            new AdaptorPointer(ExchangeAdaptor(AdaptorPointer()));
        }
        ReleaseRetiredTargets();
        hesk::threads::LockGuard<hesk::threads::RankedMutex> lock(sRetired->mMutex);
        if (sRetired->mTargets.empty()) {
            std::vector<RetiredTarget>().swap(sRetired->mTargets);
        }
    }
};
// Destroyed before sAdaptorHandle is emptied, which is defined earlier.
UnloadGuard sUnloadGuard;

// Hands the call to the queue target through inQueue, counted against the
// library's stop for as long as the adaptor is used; false when the library
// is stopped (the caller counts the drop).
template <class Queue>
bool QueueOnTarget(Queue&& inQueue)
{
    const QueueingCall counted;
    hesk::threads::AsyncEventLoopAdaptor* const adaptor =
        sQueueTarget.load(std::memory_order_seq_cst);
    if (adaptor == nullptr) {
        return false;
    }
    inQueue(*adaptor);
    return true;
}

// The second half of the final Terminate's stop, once the stations have been
// destroyed: posting stops and the handle is emptied, so that the library is
// stopped also when what comes next throws. Done at most once, at the latest
// when it is destroyed (a failure on the way).
class PostingStop {
public:
    explicit PostingStop(std::uint64_t inGeneration) : mGeneration(inGeneration) {}
    ~PostingStop() { Now(); }
    PostingStop(const PostingStop&) = delete;
    PostingStop& operator=(const PostingStop&) = delete;

    void Now() noexcept
    {
        if (mDone) {
            return;
        }
        mDone = true;
        AdaptorPointer released;
        {
            hesk::threads::ScopedLock lock(sLifecycleLock, nullptr);
            // A start in between (a station's destructor, or another thread,
            // called Initialize) has taken posting over for the new adaptor.
            if (sGeneration == mGeneration) {
                released = ExchangeAdaptor(AdaptorPointer());
                RetargetQueue(nullptr, released);
            }
        }
        // The Terminate still holds the adaptor: this is not its last copy.
        released.reset();
        ReleaseRetiredTargets();
    }

private:
    std::uint64_t mGeneration;
    bool mDone = false;
};

}  // namespace

namespace Internal {

AdaptorPointer MainThreadAdaptor()
{
    hesk::threads::LockGuard<hesk::threads::RankedMutex> lock(sAdaptorMutex);
    return sAdaptorHandle.Get();
}

bool QueueOnMainThread(const boost::function<void()>& inCall)
{
    return QueueOnTarget(
        [&](hesk::threads::AsyncEventLoopAdaptor& ioAdaptor) { ioAdaptor.QueueCall(inCall, 0); });
}

bool QueueOnMainThread(boost::function<void()>&& ioCall)
{
    return QueueOnTarget([&](hesk::threads::AsyncEventLoopAdaptor& ioAdaptor) {
        ioAdaptor.QueueMovedCall(std::move(ioCall), 0);
    });
}

std::uint64_t QueuedCallsDropped()
{
    return sQueuedCallsDropped.load(std::memory_order_relaxed);
}

}  // namespace Internal

AdaptorPointer MainThreadEventLoop()
{
    return Internal::MainThreadAdaptor();
}

void Initialize()
{
    // An adaptor still held (a start-up that failed) is let go of once the
    // lock is released: destroying its calls runs host code.
    AdaptorPointer previous;
    bool started = false;
    {
        hesk::threads::ScopedLock lock(sLifecycleLock, nullptr);
        if (sInitializationCount == 0) {
            ReserveRetirement();
            const AdaptorPointer adaptor =
                Adopt(hesk::threads::RegisterCurrentThreadAsMainThread());
            previous = ExchangeAdaptor(adaptor);
            RetargetQueue(adaptor.get(), previous);
            ++sGeneration;
            const hesk::utility::ImmutableString* const kPredefined[] = {
                &kStation_Idle,       &kStation_Repeat,      &kStation_AppSuspend,
                &kStation_AppResume,  &kStation_AboutDialog, &kStation_DirectoryChange,
                &kStation_PanicSave,  &kStation_StatusBar,   &kStation_ColorPicker,
                &kStation_LocateClip,
            };
            for (const hesk::utility::ImmutableString* stationID : kPredefined) {
                StationRegistry::RegisterStation(*stationID, nullptr);
            }
            Diagnostics::Internal::LibraryStarting();
            started = true;
        }
        // Only after the setup has completed: a setup that throws leaves the count
        // as it was, and the next Initialize tries again.
        ++sInitializationCount;
    }
    previous.reset();
    ReleaseRetiredTargets();
    if (started) {
        // Stations handed to the main thread while the library was stopped.
        StationRegistry::Internal::LibraryStarted();
    }
}

void Terminate()
{
    // Declared in the order in which they are to go on any way out: the
    // stations first (their destructors may still post), then posting, then
    // the adaptor with whatever is left in it.
    AdaptorPointer adaptor;
    std::optional<PostingStop> postingStop;
    StationRegistry::Internal::GivenUpStations stations;
    bool unmatched = false;
    {
        hesk::threads::ScopedLock lock(sLifecycleLock, nullptr);
        if (sInitializationCount == 0) {
            unmatched = true;
        } else {
            if (sInitializationCount == 1) {
                ReserveRetirement();
            }
            if (--sInitializationCount == 0) {
                adaptor = Internal::MainThreadAdaptor();
                postingStop.emplace(sGeneration);
                // Taken out of the registry now, destroyed once the lock is
                // released.
                StationRegistry::Internal::TakeAllStations(stations);
            }
        }
    }
    if (unmatched) {
        // The count stays at 0, also when the report throws: the next
        // Initialize starts the library.
        Contract::Report("sInitializationCount > 0", "Vorn::Messaging::Terminate",
                         "..\\..\\Src\\Messaging", __LINE__);
        return;
    }
    if (!postingStop) {
        return;
    }
    // Posting stops once the stations have gone: what they queued on their
    // way out is in the queue for the run below.
    stations.Destroy();
    postingStop->Now();
    // What is still queued runs now, after every station has gone, so posted
    // messages reach nobody. On a thread that cannot run the queue, or behind
    // a call that throws, the calls left are destroyed unrun with the last
    // copy of the adaptor, and counted and logged as dropped.
    if (adaptor && adaptor->CanRunQueuedCalls()) {
        adaptor->RunQueuedCalls();
    }
}

}  // namespace Messaging
}  // namespace Vorn
