// VornMessaging/MainThreadCalls.h: running work on the main thread.
#pragma once

#include <boost/function.hpp>

#include "VornMessaging/Export.h"

namespace Vorn {

// Queues a copy of inFunction to run once, later, on the main thread (at the
// next turn of its event loop, StationUtils::FlushPostedMessagesOnUIThread or
// final Messaging::Terminate). Never runs it inside this call, also on the main
// thread. Dropped without a report while the library is not initialized.
// Threads: any thread.
VORN_MESSAGING_API void AsyncCallFromMainThread(const boost::function<void()>& inFunction);

}  // namespace Vorn
