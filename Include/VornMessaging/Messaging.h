// VornMessaging/Messaging.h: starting and stopping the library.
//
// Calls are counted: each Initialize must be matched by one Terminate, and only
// the outermost pair does work. The outermost Initialize makes its calling
// thread the main thread (where every message is delivered), connects the
// library to that thread's event-loop adaptor and registers the predefined
// stations. A Terminate without a matching Initialize is reported as a
// contract violation and changes nothing: the count stays at 0, and the next
// Initialize starts the library.
//
// The Terminate that brings the count to 0:
// 1. destroys every station in the registry;
// 2. stops posting: from here on, PostMessageToUIThread (where it posts) and
//    AsyncCallFromMainThread, on any thread, drop what they are given: its copy
//    is destroyed on the posting thread and never runs, without a report. A
//    post that races with this point is queued or dropped, never both;
// 3. on the main thread, runs what is still queued (posted messages reach no
//    station any more). On any other thread it cannot run the queue: the calls
//    and posted messages still queued are destroyed there, before Terminate
//    returns, without running and without a report (later, if the host still
//    holds the adaptor from MainThreadEventLoop: when it lets go of it);
// 4. lets go of the adaptor.
// If a station's destruction or a queued call throws, the exception leaves
// Terminate with the library stopped (posts are dropped); the calls not run
// yet (after a queued call threw: those behind it) stay with the adaptor,
// where a flush on the main thread still runs them, and the next Initialize
// destroys them unrun.
//
// Terminate finishes in bounded time however many threads keep posting: it
// waits only for posts that were already queuing when it stopped posting.
//
// Threads: any thread; Initialize and Terminate are serialised by the
// lifecycle lock, which comes first in the lock order.
#pragma once

#include <boost/shared_ptr.hpp>

#include "VornMessaging/Export.h"
#include "hesk/threads/MainThread.h"

namespace Vorn {
namespace Messaging {

VORN_MESSAGING_API void Initialize();
VORN_MESSAGING_API void Terminate();

// The main thread's event-loop adaptor, for connecting a host's event loop to
// it (its wake-up handler or descriptor; see hesk/threads/MainThread.h). Empty
// while the library is stopped. The copy keeps the adaptor alive as long as it
// is held, but the library lets go of it at the final Terminate: fetch it
// after Initialize and drop it before Terminate. Threads: any thread.
VORN_MESSAGING_API boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> MainThreadEventLoop();

}  // namespace Messaging
}  // namespace Vorn
