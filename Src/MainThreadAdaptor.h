// MainThreadAdaptor.h: the library's reference to the main thread's
// event-loop adaptor, set by Messaging::Initialize and emptied by the final
// Messaging::Terminate.
#pragma once

#include <cstdint>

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
// not (the call is then dropped, and the caller destroys its copy). Cheaper
// than MainThreadAdaptor for the queuing path; safe on any thread, also while
// Initialize or Terminate runs: a call that races with them queues on a live
// adaptor or finds none, and never holds up the final Terminate for longer
// than its own queuing. Once the final Terminate has begun to stop, calls find
// none. Must not be called from the adaptor's wake-up handler.
bool QueueOnMainThread(const boost::function<void()>& inCall);
// The same, handing ioCall's function object over to the queue; ioCall is
// left empty when it was queued.
bool QueueOnMainThread(boost::function<void()>&& ioCall);

// Queued calls destroyed without running so far, when the library let go of
// their adaptor (a final Terminate on a thread that cannot run the queue, or
// calls left queued by a Terminate that failed); for diagnostics. Threads:
// any thread.
std::uint64_t QueuedCallsDropped();

}  // namespace Internal
}  // namespace Messaging
}  // namespace Vorn
