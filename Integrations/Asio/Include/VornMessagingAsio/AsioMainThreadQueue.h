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
// Typical use, on the main thread:
//
//     Vorn::Messaging::Initialize();
//     boost::asio::io_context context;
//     {
//         Vorn::AsioMainThreadQueue queue(context);
//         context.run();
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

#include <memory>

#include <boost/asio/io_context.hpp>

#include "VornMessagingAsio/Export.h"

namespace Vorn {

class VORN_MESSAGING_ASIO_API AsioMainThreadQueue {
public:
    explicit AsioMainThreadQueue(boost::asio::io_context& inContext);
    // Stops watching; calls still queued wait for a flush or Terminate.
    ~AsioMainThreadQueue();

    AsioMainThreadQueue(const AsioMainThreadQueue&) = delete;
    AsioMainThreadQueue& operator=(const AsioMainThreadQueue&) = delete;

private:
    class Watch;
    std::shared_ptr<Watch> mWatch;
};

}  // namespace Vorn
