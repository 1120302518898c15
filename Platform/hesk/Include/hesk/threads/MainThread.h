// hesk/threads/MainThread.h: the main thread and its event-loop adaptor.
//
//   RegisterCurrentThreadAsMainThread   makes the caller the main thread.
//   CurrentThreadIsMainThread           asks whether the caller is it.
//   AsyncEventLoopAdaptor               the main thread's queue of calls.
//
// An adaptor keeps a queue of calls for the thread that registered it. Any
// thread may queue calls; the owning thread runs them, either from its event
// loop or when asked to.
//
// Connecting an event loop: install a wake-up handler with SetWakeUpHandler.
// It is called on the queuing thread whenever a call is queued into an empty
// queue, so the loop learns that calls wait without polling; the loop then
// runs RunQueuedCalls on the main thread. A loop that polls descriptors can
// watch GetWakeUpDescriptor instead.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "hesk/Export.h"

namespace hesk {
namespace threads {

class HESK_API AsyncEventLoopAdaptor {
public:
    virtual ~AsyncEventLoopAdaptor();

    // Keeps a copy of inCall, which runs once, later, on the owning thread.
    // Returns at once. An empty inCall is ignored. Threads: any thread.
    // inFlags is reserved and must be 0.
    virtual void QueueCall(const boost::function<void()>& inCall, int inFlags) = 0;

    // True when called on the owning thread while calls are queued.
    virtual bool CanRunQueuedCalls() = 0;

    // Runs, on the calling thread and before returning, the calls that were
    // queued when it started, oldest first. Calls queued by a running call wait
    // for the next RunQueuedCalls. If a call throws, the calls after it stay
    // queued, in order, and the exception leaves RunQueuedCalls.
    virtual void RunQueuedCalls() = 0;

    // The handler runs on the queuing thread each time a call is queued into an
    // empty queue (and on the running thread when a throwing call leaves calls
    // behind in an otherwise empty queue); it must not block and must not run
    // the calls itself. An empty function removes the handler. Threads: any
    // thread.
    virtual void SetWakeUpHandler(const boost::function<void()>& inHandler) = 0;

    // Number of calls waiting. Threads: any thread.
    virtual std::size_t QueuedCallCount() = 0;

    // A Linux eventfd that is readable while calls wait, for a poll- or
    // epoll-based loop of the owning thread to watch (level- or edge-triggered
    // alike). QueueCall signals it when the queue goes from empty to
    // non-empty; RunQueuedCalls clears it as it takes its batch, so a call
    // queued after that signals it again. The adaptor owns the descriptor and
    // closes it when it is destroyed: do not read, write or close it. -1 if
    // the system gave no descriptor. The descriptor is made by the first call
    // (readable at once if calls wait then). Threads: any thread.
    virtual int GetWakeUpDescriptor() = 0;
};

// Makes the calling thread the main thread and returns a new adaptor for its
// event loop. A later call moves the main thread to its own caller.
HESK_API boost::shared_ptr<AsyncEventLoopAdaptor> RegisterCurrentThreadAsMainThread();

// True exactly on the thread that the latest RegisterCurrentThreadAsMainThread
// made the main thread. Threads: any thread.
HESK_API bool CurrentThreadIsMainThread() noexcept;

}  // namespace threads
}  // namespace hesk
