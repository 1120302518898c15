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
// Order: calls run in the order in which they were queued (for calls queued
// on different threads at the same time, in the order in which their
// QueueCall calls took effect). This holds across nested runs (a call that
// runs RunQueuedCalls again) and after a call that throws: see RunQueuedCalls.
//
// Cost: the queue is unbounded; QueueCall never blocks for room and never
// drops a call. Each queued call holds one slot of a 256-byte small block of
// 7 slots, in which its copy of the boost::function lives: about 37 bytes
// until it has run, plus whatever the function object itself owns (a
// boost::function keeps objects of up to 24 bytes inside itself); nothing
// else grows with the queue, and the blocks go back to the small-block
// allocator as the calls run.
//
// User code: the copy, the run and the destruction of a queued function, and
// the wake-up handler, never run while the adaptor holds its own lock, so any
// of them may queue calls or ask about the queue.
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

    // As QueueCall, but the queue takes the function over from ioCall, which
    // is left empty: a function object on the heap moves with its pointer,
    // and one held inside the boost::function is moved in one step instead
    // of a copy and a later destruction of the caller's. If this throws,
    // ioCall is unchanged and nothing of it will run. An adaptor that does
    // not provide it copies through QueueCall. Threads: any thread.
    virtual void QueueMovedCall(boost::function<void()>&& ioCall, int inFlags);

    // True when called on the owning thread while calls are queued.
    virtual bool CanRunQueuedCalls() = 0;

    // Runs, on the calling thread and before returning, the calls that were
    // queued when it started, oldest first; each call is destroyed as soon as
    // it has run. Calls queued by a running call wait for the next
    // RunQueuedCalls.
    //
    // Nested runs: a running call that runs RunQueuedCalls again goes on with
    // the rest of the outer batch first, then with the calls queued since the
    // outer run started, up to those waiting when the nested run started; the
    // outer run then has nothing left and returns.
    //
    // If a call throws, it has had its one run and is destroyed; the calls of
    // the batch after it stay queued, in order, ahead of the calls queued
    // during the run, and the exception leaves RunQueuedCalls (and every
    // nested run it passes through). This costs the same whatever the number
    // of calls left.
    //
    // The order holds for the runs of one thread. A run on another thread
    // while one is in progress (the owning thread is the one meant to run the
    // queue) runs the calls waiting at its start on its own, in their order,
    // but in no defined order against the other thread's batch.
    virtual void RunQueuedCalls() = 0;

    // The handler runs on the queuing thread each time a call is queued into an
    // empty queue (and on the running thread when a throwing call leaves calls
    // behind in an otherwise empty queue); it must not block and must not run
    // the calls itself. An empty function removes the handler. Threads: any
    // thread.
    virtual void SetWakeUpHandler(const boost::function<void()>& inHandler) = 0;

    // Number of calls waiting: queued and not yet taken by a run (a run in
    // progress has taken its batch; a throwing call gives the rest back).
    // Threads: any thread.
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

    // The highest QueuedCallCount the adaptor has had since it was made: how
    // large a burst of calls grew before the loop ran it. Threads: any thread;
    // it reads no lock, so a count that is rising may show a moment late.
    virtual std::size_t HighestQueuedCallCount() = 0;
};

// Makes the calling thread the main thread and returns a new adaptor for its
// event loop. A later call moves the main thread to its own caller.
HESK_API boost::shared_ptr<AsyncEventLoopAdaptor> RegisterCurrentThreadAsMainThread();

// True exactly on the thread that the latest RegisterCurrentThreadAsMainThread
// made the main thread. Threads: any thread.
HESK_API bool CurrentThreadIsMainThread() noexcept;

}  // namespace threads
}  // namespace hesk
