// MainThreadAdaptor.h: the library's reference to the main thread's
// event-loop adaptor, set by Messaging::Initialize and emptied by the final
// Messaging::Terminate.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "hesk/threads/MainThread.h"

namespace Vorn {
namespace Messaging {
namespace Internal {

// A copy of the handle, empty while the library is stopped. Safe on any
// thread, also while Initialize or Terminate changes the handle: the copy
// keeps the adaptor alive for as long as the caller holds it.
boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> MainThreadAdaptor();

// Queues inCall on the adaptor, if the library holds one: false when it does
// not (the call is then dropped). Cheaper than MainThreadAdaptor for the
// queuing path; safe on any thread, also while Initialize or Terminate runs.
// Must not be called from the adaptor's wake-up handler.
bool QueueOnMainThread(const boost::function<void()>& inCall);

}  // namespace Internal
}  // namespace Messaging
}  // namespace Vorn
