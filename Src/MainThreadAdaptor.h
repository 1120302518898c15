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
// adaptor or finds none, and never holds up Terminate. Once the final
// Terminate has stopped posting, calls find none. The caller holds no lock of
// the library: the queuing runs host code (the copy, the wake-up handler), and
// a call that comes last out of an adaptor that the library has let go of
// destroys it, with the calls left in it.
bool QueueOnMainThread(const boost::function<void()>& inCall);
// The same, handing ioCall's function object over to the queue; ioCall is
// left empty when it was queued.
bool QueueOnMainThread(boost::function<void()>&& ioCall);

// Queued calls destroyed without running so far, counted when the last copy
// of their adaptor went after the library had let go of it (a final Terminate
// on a thread that cannot run the queue, calls behind one that threw, posts
// that came in after the final run); for diagnostics. Threads: any thread.
std::uint64_t QueuedCallsDropped();

}  // namespace Internal
}  // namespace Messaging
}  // namespace Vorn
