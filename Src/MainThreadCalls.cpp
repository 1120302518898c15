// MainThreadCalls.cpp: handing work and messages to the main thread.
//
// Everything queued here goes through the one queue of the main thread's
// event-loop adaptor, reached through the library's handle in a way that is
// safe against the start and the stop of the library: a call that races with
// them queues on the adaptor or finds none, and the adaptor cannot disappear
// while it is being used.
#include "VornMessaging/MainThreadCalls.h"

#include <utility>

#include "DiagnosticsEvents.h"
#include "MainThreadAdaptor.h"
#include "VornFoundation/ThreadManager.h"
#include "VornMessaging/Message.h"
#include "VornMessaging/StationUtils.h"

namespace Vorn {

void AsyncCallFromMainThread(const boost::function<void()>& inFunction)
{
    // No shortcut on the main thread: callers rely on the function running
    // after they have returned, never inside this call.
    if (Messaging::Internal::QueueOnMainThread(inFunction)) {
        Diagnostics::Internal::CountCall();
    } else {
        Diagnostics::Internal::CallWhileStopped();
    }
}

namespace StationUtils {

void PostMessageToUIThread(const ImmutableString& inStationID, const Message& inMessage,
                           bool inAlwaysPost)
{
    if (!inAlwaysPost && ThreadManager::CurrentThreadIsMainThread()) {
        BroadcastMessage(inStationID, inMessage);
        return;
    }

    // The copy is made before the adaptor is looked at, also when there is none
    // and it is dropped at once: the cost of a post does not depend on whether
    // the library is running.
    boost::function<void()> callback = inMessage.CreateBroadcastCallback(inStationID);
    if (Messaging::Internal::QueueOnMainThread(std::move(callback))) {
        Diagnostics::Internal::CountPost();
    } else {
        Diagnostics::Internal::PostWhileStopped(inStationID, inMessage);
    }
}

void FlushPostedMessagesOnUIThread()
{
    // The local copy keeps the adaptor alive while its calls run, even if one of
    // them stops the library and empties the handle.
    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> adaptor =
        Messaging::Internal::MainThreadAdaptor();
    if (adaptor && adaptor->CanRunQueuedCalls()) {
        adaptor->RunQueuedCalls();
    }
}

}  // namespace StationUtils
}  // namespace Vorn
