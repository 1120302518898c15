#include "VornMessaging/Messaging.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "MainThreadAdaptor.h"
#include "StationLifetime.h"
#include "VornMessaging/PredefinedStations.h"
#include "VornMessaging/StationRegistry.h"
#include "hesk/threads/MainThread.h"
#include "hesk/threads/RecursiveMutex.h"

namespace Vorn {
namespace Messaging {

namespace {

using AdaptorPointer = boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor>;

// Serialises Initialize and Terminate; first in the lock order.
hesk::threads::RecursiveMutex sLifecycleLock;
// Initialize calls not yet matched by Terminate; only under sLifecycleLock.
int sInitializationCount = 0;

// The main-thread adaptor handle. It is written only under sLifecycleLock, but
// posting reads it from any thread without that lock, so the pointer itself
// has a mutex of its own. That mutex is never held while anything else runs:
// an adaptor that is let go is released after it has been unlocked, since its
// destructor destroys whatever calls are still queued.
struct AdaptorHandle {
    std::mutex mMutex;
    AdaptorPointer mAdaptor;
};
AdaptorHandle sAdaptorHandle;

// Puts inAdaptor into the handle and returns what the handle held before.
AdaptorPointer ExchangeAdaptor(AdaptorPointer inAdaptor)
{
    std::lock_guard<std::mutex> lock(sAdaptorHandle.mMutex);
    sAdaptorHandle.mAdaptor.swap(inAdaptor);
    return inAdaptor;
}

// The adaptor that posts and main-thread calls are queued on, for their fast
// path: they read it without a lock and are counted in sQueueingCalls while
// they use it; the final Terminate clears it and waits until no call uses it
// before it lets go of the adaptor. Reading a copy of the handle instead would
// cost every post a mutex and a contended reference count.
std::atomic<hesk::threads::AsyncEventLoopAdaptor*> sQueueTarget{nullptr};
std::atomic<int> sQueueingCalls{0};

void SetQueueTarget(hesk::threads::AsyncEventLoopAdaptor* inAdaptor)
{
    sQueueTarget.store(inAdaptor, std::memory_order_seq_cst);
    if (inAdaptor == nullptr) {
        // A call that counted itself before the store may still be queuing;
        // one that counts itself after it finds no adaptor.
        while (sQueueingCalls.load(std::memory_order_seq_cst) != 0) {
            std::this_thread::yield();
        }
    }
}

}  // namespace

namespace Internal {

AdaptorPointer MainThreadAdaptor()
{
    std::lock_guard<std::mutex> lock(sAdaptorHandle.mMutex);
    return sAdaptorHandle.mAdaptor;
}

bool QueueOnMainThread(const boost::function<void()>& inCall)
{
    struct Counted {
        Counted() { sQueueingCalls.fetch_add(1, std::memory_order_seq_cst); }
        ~Counted() { sQueueingCalls.fetch_sub(1, std::memory_order_release); }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
    } counted;
    hesk::threads::AsyncEventLoopAdaptor* const adaptor =
        sQueueTarget.load(std::memory_order_seq_cst);
    if (adaptor == nullptr) {
        return false;
    }
    adaptor->QueueCall(inCall, 0);
    return true;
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
        ExchangeAdaptor(adaptor);
        SetQueueTarget(adaptor.get());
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
    }
    // Only after the setup has completed: a setup that throws leaves the count
    // as it was, and the next Initialize tries again.
    ++sInitializationCount;
}

void Terminate()
{
    hesk::threads::ScopedLock lock(sLifecycleLock, nullptr);
    // Unconditionally: an unmatched Terminate leaves the count at -1.
    --sInitializationCount;
    if (sInitializationCount != 0) {
        return;
    }
    StationRegistry::Terminate();
    // What is still queued runs now, after every station has gone, so posted
    // messages reach nobody. The copy keeps the adaptor alive while its calls
    // run, whatever they do.
    AdaptorPointer adaptor = Internal::MainThreadAdaptor();
    if (adaptor && adaptor->CanRunQueuedCalls()) {
        adaptor->RunQueuedCalls();
    }
    SetQueueTarget(nullptr);
    ExchangeAdaptor(AdaptorPointer());
}

}  // namespace Messaging
}  // namespace Vorn
