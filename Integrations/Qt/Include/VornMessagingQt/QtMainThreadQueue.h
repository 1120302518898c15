// VornMessagingQt/QtMainThreadQueue.h: running the main thread's queue from
// Qt's event loop.
//
//   QtMainThreadQueue   while it lives, the event loop of the thread that
//                       called Messaging::Initialize runs what other threads
//                       post (StationUtils::PostMessageToUIThread,
//                       AsyncCallFromMainThread) in the first pass of the
//                       loop after they post it.
//
// A QSocketNotifier watches the queue's wake-up descriptor, so the loop sleeps
// until something is posted: nothing polls.
//
// Typical use, on the main thread:
//
//     QCoreApplication application(argc, argv);
//     Vorn::Messaging::Initialize();
//     int result = 0;
//     {
//         Vorn::QtMainThreadQueue queue;
//         result = application.exec();
//     }
//     Vorn::Messaging::Terminate();
//
// Threads: construct it on the main thread (the thread of the outermost
// Messaging::Initialize), after Initialize and once that thread has a Qt event
// dispatcher (a QCoreApplication, or a QThread's loop), and destroy it on the
// same thread before the final Messaging::Terminate. Constructed while the
// library is stopped, it connects nothing.
//
// A queued call that throws is handed to hesk's error manager, as a failing
// listener is (no exception crosses Qt's event loop); the calls queued after
// it run in the next pass.
#pragma once

#include <memory>

#include <boost/shared_ptr.hpp>

#include "VornMessagingQt/Export.h"

class QSocketNotifier;

namespace hesk {
namespace threads {
class AsyncEventLoopAdaptor;
}
}  // namespace hesk

namespace Vorn {

class VORN_MESSAGING_QT_API QtMainThreadQueue {
public:
    QtMainThreadQueue();
    // Stops watching; calls still queued wait for a flush or Terminate.
    ~QtMainThreadQueue();

    QtMainThreadQueue(const QtMainThreadQueue&) = delete;
    QtMainThreadQueue& operator=(const QtMainThreadQueue&) = delete;

private:
    // Keeps the adaptor's descriptor open while the notifier watches it.
    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> mAdaptor;
    std::unique_ptr<QSocketNotifier> mNotifier;
};

}  // namespace Vorn
