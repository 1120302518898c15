#include "VornMessaging/Messaging.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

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

namespace Vorn {
namespace Messaging {

namespace {

using AdaptorPointer = boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor>;

// Serialises Initialize and Terminate; first in the lock order. Never
// destroyed, for the threads that still start or stop the library while the
// process exits.
hesk::config::NeverDestroyed<hesk::threads::RecursiveMutex> sLifecycleLockStorage;
hesk::threads::RecursiveMutex& sLifecycleLock = sLifecycleLockStorage.Get();
// Initialize calls not yet matched by Terminate; only under sLifecycleLock.
int sInitializationCount = 0;

// The main-thread adaptor handle. It is written only under sLifecycleLock, but
// posting reads it from any thread without that lock, so the pointer itself
// has a mutex of its own. That mutex is never held while anything else runs:
// an adaptor that is let go is released after it has been unlocked, since its
// destructor destroys whatever calls are still queued.
//
// Process exit leaves both alone, as a thread may still be reading the
// handle (for the counters, say); the handle lets go of its adaptor only when
// the library is unloaded.
std::mutex sAdaptorMutex;
static_assert(std::is_trivially_destructible<std::mutex>::value,
              "the adaptor's mutex outlives process exit");
hesk::config::KeptAtExit<AdaptorPointer> sAdaptorHandle;

// Puts inAdaptor into the handle and returns what the handle held before.
AdaptorPointer ExchangeAdaptor(AdaptorPointer inAdaptor)
{
    std::lock_guard<std::mutex> lock(sAdaptorMutex);
    sAdaptorHandle.Get().swap(inAdaptor);
    return inAdaptor;
}

// The adaptor that posts and main-thread calls are queued on, for their fast
// path: they read it without a lock. Reading a copy of the handle instead
// would cost every post a mutex and a contended reference count.
//
// A call counts itself in the counter of the current epoch while it uses the
// target. Retargeting stores the new target, opens a new epoch and waits only
// for the calls counted in the old one, which may still hold the old target:
// a call that counts itself in the new epoch reads the new target. Calls that
// keep coming therefore never hold up a retargeting; it waits for at most one
// call per thread, each of which only queues (a copy of the call, and the
// adaptor's wake-up handler).
//
// The counters are spread over stripes of a cache line each, picked by the
// calling thread's stack, so that threads posting at once do not take one
// counter's line from each other twice per post. A call gives back the
// count it took; a retargeting waits for every stripe of the old epoch.
std::atomic<hesk::threads::AsyncEventLoopAdaptor*> sQueueTarget{nullptr};
std::atomic<unsigned> sQueueEpoch{0};
struct alignas(64) QueueingStripe {
    std::atomic<int> mCalls[2] = {{0}, {0}};
};
QueueingStripe sQueueingCalls[Vorn::Internal::kThreadStripes];

QueueingStripe& StripeOfThisThread() noexcept
{
    return sQueueingCalls[Vorn::Internal::ThreadStripe()];
}

// True when no call counted in the epoch of parity inParity is in progress.
bool NoQueueingCalls(unsigned inParity)
{
    for (const QueueingStripe& stripe : sQueueingCalls) {
        if (stripe.mCalls[inParity].load(std::memory_order_seq_cst) != 0) {
            return false;
        }
    }
    return true;
}

// Queued calls destroyed unrun with an adaptor that the library let go of;
// for diagnostics.
std::atomic<std::uint64_t> sQueuedCallsDropped{0};

// Counts a queuing call in the current epoch for its lifetime.
class QueueingCall {
public:
    QueueingCall()
    {
        QueueingStripe& stripe = StripeOfThisThread();
        unsigned epoch = sQueueEpoch.load(std::memory_order_seq_cst);
        for (;;) {
            stripe.mCalls[epoch & 1].fetch_add(1, std::memory_order_seq_cst);
            // Still the same epoch after counting: a retargeting that opens the
            // next one comes after the count and waits for it.
            const unsigned now = sQueueEpoch.load(std::memory_order_seq_cst);
            if (now == epoch) {
                break;
            }
            stripe.mCalls[epoch & 1].fetch_sub(1, std::memory_order_release);
            epoch = now;
        }
        mCounter = &stripe.mCalls[epoch & 1];
    }
    ~QueueingCall() { mCounter->fetch_sub(1, std::memory_order_release); }
    QueueingCall(const QueueingCall&) = delete;
    QueueingCall& operator=(const QueueingCall&) = delete;

private:
    std::atomic<int>* mCounter;
};

// Makes inAdaptor (or none) the target. When it returns, no call is using the
// previous target any more, and none will. Only under sLifecycleLock.
void RetargetQueue(hesk::threads::AsyncEventLoopAdaptor* inAdaptor) noexcept
{
    sQueueTarget.store(inAdaptor, std::memory_order_seq_cst);
    const unsigned oldEpoch = sQueueEpoch.fetch_add(1, std::memory_order_seq_cst);
    while (!NoQueueingCalls(oldEpoch & 1)) {
        std::this_thread::yield();
    }
}

// Lets go of the library's reference to an adaptor that is no longer the
// target. If it is the last one, whatever is still queued is destroyed, not
// run, here.
void ReleaseAdaptor(AdaptorPointer& ioAdaptor)
{
    if (ioAdaptor) {
        const std::size_t unrun = ioAdaptor->QueuedCallCount();
        sQueuedCallsDropped.fetch_add(unrun, std::memory_order_relaxed);
        Diagnostics::Internal::QueueReleased(unrun);
        ioAdaptor.reset();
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
        sQueueTarget.store(nullptr, std::memory_order_seq_cst);
        const unsigned oldEpoch = sQueueEpoch.fetch_add(1, std::memory_order_seq_cst);
        if (!NoQueueingCalls(oldEpoch & 1)) {
            new AdaptorPointer(ExchangeAdaptor(AdaptorPointer()));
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

}  // namespace

namespace Internal {

AdaptorPointer MainThreadAdaptor()
{
    std::lock_guard<std::mutex> lock(sAdaptorMutex);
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
    hesk::threads::ScopedLock lock(sLifecycleLock, nullptr);
    if (sInitializationCount == 0) {
        const AdaptorPointer adaptor = hesk::threads::RegisterCurrentThreadAsMainThread();
        // An adaptor still held (a Terminate that failed, or a start-up that
        // failed) goes only once posting has moved to the new one: destroying
        // its calls may post.
        AdaptorPointer previous = ExchangeAdaptor(adaptor);
        RetargetQueue(adaptor.get());
        ReleaseAdaptor(previous);
        const hesk::utility::ImmutableString* const kPredefined[] = {
            &kStation_Idle,       &kStation_Repeat,      &kStation_AppSuspend,
            &kStation_AppResume,  &kStation_AboutDialog, &kStation_DirectoryChange,
            &kStation_PanicSave,  &kStation_StatusBar,   &kStation_ColorPicker,
            &kStation_LocateClip,
        };
        for (const hesk::utility::ImmutableString* stationID : kPredefined) {
            StationRegistry::RegisterStation(*stationID, nullptr);
        }
        // Stations handed to the main thread while the library was stopped.
        StationRegistry::Internal::LibraryStarted();
        Diagnostics::Internal::LibraryStarting();
    }
    // Only after the setup has completed: a setup that throws leaves the count
    // as it was, and the next Initialize tries again.
    ++sInitializationCount;
}

void Terminate()
{
    hesk::threads::ScopedLock lock(sLifecycleLock, nullptr);
    if (sInitializationCount == 0) {
        // Left at 0 also when the report throws: the next Initialize starts
        // the library.
        Contract::Report("sInitializationCount > 0", "Vorn::Messaging::Terminate",
                         "..\\..\\Src\\Messaging", __LINE__);
        return;
    }
    --sInitializationCount;
    if (sInitializationCount != 0) {
        return;
    }
    // Posting stops once the stations have gone, also when their destruction
    // throws: from then on, posts and calls are dropped on the posting thread.
    // What was queued until then, the stations' own last posts among it, is
    // in the queue for the run below.
    struct StopPosting {
        StopPosting() = default;
        StopPosting(const StopPosting&) = delete;
        StopPosting& operator=(const StopPosting&) = delete;
        ~StopPosting() { RetargetQueue(nullptr); }
    };
    {
        const StopPosting stopPosting;
        StationRegistry::Terminate();
    }
    // What is still queued runs now, after every station has gone, so posted
    // messages reach nobody. The copy keeps the adaptor alive while its calls
    // run, whatever they do.
    AdaptorPointer adaptor = Internal::MainThreadAdaptor();
    if (adaptor && adaptor->CanRunQueuedCalls()) {
        adaptor->RunQueuedCalls();
    }
    adaptor.reset();
    // On a thread that cannot run the queue, the calls still queued are
    // destroyed here, unrun.
    AdaptorPointer released = ExchangeAdaptor(AdaptorPointer());
    ReleaseAdaptor(released);
}

}  // namespace Messaging
}  // namespace Vorn
