// VornMessaging/Messaging.h: starting and stopping the library.
//
// Calls are counted: each Initialize must be matched by one Terminate, and only
// the outermost pair does work. The outermost Initialize makes its calling
// thread the main thread (where every message is delivered), connects the
// library to that thread's event-loop adaptor and registers the predefined
// stations. The Terminate that brings the count to 0 destroys every station in
// the registry, then runs what is still queued for the main thread (it reaches
// no station any more) and lets go of the adaptor.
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
