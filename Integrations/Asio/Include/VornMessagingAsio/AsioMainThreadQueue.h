// VornMessagingAsio/AsioMainThreadQueue.h: running the main thread's queue
// from a boost::asio::io_context.
//
//   AsioMainThreadQueue   while it lives, the io_context runs what other
//                         threads post (StationUtils::PostMessageToUIThread,
//                         AsyncCallFromMainThread) in the first turn after
//                         they post it.
//
// The queue's wake-up descriptor is watched by the context's reactor, so the
// context sleeps until something is posted: nothing polls.
//
// Idle notifications (off unless asked for): after EnableIdleBroadcasts,
// Run broadcasts ApplicationIdleMessage on kStation_Idle, which drives every
// armed IdleCountdownTimer, each time the context is about to block with no
// handler ready and nothing in the main thread's queue, at most once per
// interval. An io_context gives no word of the moment it blocks, so only Run,
// which runs the ready handlers and then blocks for the next one itself,
// sees it: a context run by its own run() broadcasts nothing. While an
// IdleCountdownTimer is armed, an idle context is woken when the earliest
// deadline comes (not sooner than the interval allows) to broadcast again,
// since a timer looks at the time only when it is told of an idle moment;
// with no timer armed it sleeps until a handler is ready.
//
// During delivery: an idle listener may disable idle broadcasts, arm timers,
// stop the context or destroy the queue; a queue destroyed while its Run is
// on the stack (by an idle listener or any handler) broadcasts nothing more,
// and Run goes on as io_context::run() would.
//
// Typical use, on the main thread:
//
//     Vorn::Messaging::Initialize();
//     boost::asio::io_context context;
//     {
//         Vorn::AsioMainThreadQueue queue(context);
//         queue.EnableIdleBroadcasts();  // only if idle timers are used
//         queue.Run();                   // or context.run(), without idle
//     }
//     Vorn::Messaging::Terminate();
//
// Threads: construct it on the main thread (the thread of the outermost
// Messaging::Initialize) after Initialize, run the io_context on the main
// thread alone, and destroy the queue on the main thread before the final
// Messaging::Terminate and before the io_context. Constructed while the library
// is stopped, it connects nothing.
//
// A queued call that throws is handed to hesk's error manager, as a failing
// listener is; the calls queued after it run in the next turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "VornMessagingAsio/Export.h"

namespace Vorn {

class VORN_MESSAGING_ASIO_API AsioMainThreadQueue {
public:
    static constexpr std::chrono::milliseconds kDefaultIdleInterval{100};

    explicit AsioMainThreadQueue(boost::asio::io_context& inContext);
    // Stops watching and broadcasting idle; calls still queued wait for a
    // flush or Terminate.
    ~AsioMainThreadQueue();

    AsioMainThreadQueue(const AsioMainThreadQueue&) = delete;
    AsioMainThreadQueue& operator=(const AsioMainThreadQueue&) = delete;

    // Runs the context on the calling thread as io_context::run() does, and
    // returns as it does (stopped, or out of work) with the number of
    // handlers run; exceptions of handlers leave it as they leave run().
    // With idle broadcasts enabled it broadcasts at the context's idle
    // moments (see above). Threads: the main thread, which must be the only
    // thread running the context.
    std::size_t Run();

    // Opts in to idle broadcasts from Run, at most one per inMinimumInterval
    // (at least 1 ms); called again, it changes the interval. Does nothing
    // when the queue connected nothing (the library was stopped).
    // Threads: the main thread.
    void EnableIdleBroadcasts(std::chrono::milliseconds inMinimumInterval = kDefaultIdleInterval);
    // Idle broadcasts stop; a broadcast in progress finishes.
    // Threads: the main thread.
    void DisableIdleBroadcasts();

private:
    class Watch;
    class Idle;
    boost::asio::io_context& mContext;
    std::shared_ptr<Watch> mWatch;
    std::shared_ptr<Idle> mIdle;
};

}  // namespace Vorn
