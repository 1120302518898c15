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
// 1. empties the registry and destroys its stations; a station that a
//    broadcast, a relay or a utility is still using at that moment (a
//    listener or another thread may call Terminate) is destroyed when that use
//    ends, on the main thread;
// 2. stops posting and lets go of the handle: from here on the library is
//    stopped (MainThreadEventLoop is empty and the counters show no queue),
//    and PostMessageToUIThread (where it posts) and AsyncCallFromMainThread,
//    on any thread, drop what they are given: its copy is destroyed on the
//    posting thread and never runs, without a report;
// 3. on the main thread, runs what is still queued (posted messages reach no
//    station any more). On any other thread it cannot run the queue;
// 4. lets go of the adaptor. Calls still in it (on a thread that could not run
//    them, or behind a queued call that threw) are destroyed unrun when the
//    last copy of the adaptor goes, before Terminate returns unless the host
//    still holds one from MainThreadEventLoop or a post is still inside it
//    (see below). They are counted as dropped (Diagnostics::Counters::
//    mQueuedCallsDropped) and named in one log line with their number.
// If a queued call throws, the exception leaves Terminate with the library
// stopped as above.
//
// Terminate waits for no other thread. A post that races with step 2 either
// runs in step 3 or never: it is dropped, or, when it was already inside the
// adaptor (copying the call, or in the adaptor's wake-up handler) and comes
// in after step 3, destroyed unrun with the adaptor once it has returned, on
// its own thread, and counted as dropped. The adaptor stays alive for it, so
// a wake-up handler may even wait for the main thread to finish Terminate.
//
// No lock of the library is held while Initialize and Terminate run host code
// (station destructors, queued calls and their destruction, the report of an
// unmatched Terminate, the log sink), so that code may wait for a thread that
// calls into the library, Initialize and Terminate included. Such a call
// made while a final Terminate destroys its stations or runs its queue (a
// module's thread that brackets its work with a MessagingScope, say) finds
// the library stopped: an Initialize then starts it afresh, and the final
// Terminate goes on with what it had taken over.
//
// Threads: any thread; Initialize and Terminate are serialised by the
// lifecycle lock, which comes first in the lock order and is held only
// while they change the library's state.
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
// while the library is stopped, from step 2 of the final Terminate on, also
// after one that threw. The copy keeps the adaptor alive as long as it is
// held, but the library lets go of it at the final Terminate: fetch it after
// Initialize and drop it before Terminate. Threads: any thread.
VORN_MESSAGING_API boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> MainThreadEventLoop();

}  // namespace Messaging
}  // namespace Vorn
