#include "VornMessaging/Messaging.h"

#include <mutex>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "MainThreadAdaptor.h"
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

} // namespace

namespace Internal {

AdaptorPointer MainThreadAdaptor()
{
    std::lock_guard<std::mutex> lock(sAdaptorHandle.mMutex);
    return sAdaptorHandle.mAdaptor;
}

} // namespace Internal

AdaptorPointer MainThreadEventLoop()
{
    return Internal::MainThreadAdaptor();
}

void Initialize()
{
    hesk::threads::ScopedLock lock(sLifecycleLock, nullptr);
    if (sInitializationCount == 0) {
        ExchangeAdaptor(hesk::threads::RegisterCurrentThreadAsMainThread());
        const hesk::utility::ImmutableString* const kPredefined[] = {
            &kStation_Idle,       &kStation_Repeat,          &kStation_AppSuspend,
            &kStation_AppResume,  &kStation_AboutDialog,     &kStation_DirectoryChange,
            &kStation_PanicSave,  &kStation_StatusBar,       &kStation_ColorPicker,
            &kStation_LocateClip,
        };
        for (const hesk::utility::ImmutableString* stationID : kPredefined) {
            StationRegistry::RegisterStation(*stationID, nullptr);
        }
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
    ExchangeAdaptor(AdaptorPointer());
}

} // namespace Messaging
} // namespace Vorn
