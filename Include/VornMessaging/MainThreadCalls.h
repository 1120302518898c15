// VornMessaging/MainThreadCalls.h: running work on the main thread.
#pragma once

#include <boost/function.hpp>

#include "VornMessaging/Export.h"

namespace Vorn {

// Queues a copy of inFunction to run once, later, on the main thread (at the
// next turn of its event loop, StationUtils::FlushPostedMessagesOnUIThread or
// a final Messaging::Terminate on the main thread). Never runs it inside this
// call, also on the main thread. While the library is stopped, which it is
// from the moment the final Messaging::Terminate stops posting until the next
// Initialize, it is dropped without a report: no copy is kept and it never
// runs (see Messaging.h for what becomes of calls still queued then).
// Threads: any thread.
VORN_MESSAGING_API void AsyncCallFromMainThread(const boost::function<void()>& inFunction);

}  // namespace Vorn
