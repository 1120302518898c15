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
// Idle notifications (off unless asked for): after EnableIdleBroadcasts, the
// queue broadcasts ApplicationIdleMessage on kStation_Idle, which drives every
// armed IdleCountdownTimer, when the thread's event dispatcher is about to
// block (QAbstractEventDispatcher::aboutToBlock) with no event pending and
// nothing in the main thread's queue, at most once per interval. Only a loop
// that may wait emits aboutToBlock: exec(), QEventLoop::exec() and
// processEvents with QEventLoop::WaitForMoreEvents, not a plain
// processEvents(). A loop that stays idle is not woken for it, except while
// an IdleCountdownTimer is armed: then it is woken when the earliest deadline
// comes (not sooner than the interval allows), since a timer looks at the
// time only when it is told of an idle moment.
//
// During delivery: an idle listener may disable idle broadcasts, arm timers,
// exit the loop or destroy the queue.
//
// Typical use, on the main thread:
//
//     QCoreApplication application(argc, argv);
//     Vorn::Messaging::Initialize();
//     int result = 0;
//     {
//         Vorn::QtMainThreadQueue queue;
//         queue.EnableIdleBroadcasts();  // only if idle timers are used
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

#include <chrono>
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
    static constexpr std::chrono::milliseconds kDefaultIdleInterval{100};

    QtMainThreadQueue();
    // Stops watching and broadcasting idle; calls still queued wait for a
    // flush or Terminate.
    ~QtMainThreadQueue();

    QtMainThreadQueue(const QtMainThreadQueue&) = delete;
    QtMainThreadQueue& operator=(const QtMainThreadQueue&) = delete;

    // Opts in to idle broadcasts, at most one per inMinimumInterval (at least
    // 1 ms); called again, it changes the interval. Does nothing when the
    // queue connected nothing (the library was stopped). Threads: the thread
    // that constructed the queue (the main thread).
    void EnableIdleBroadcasts(std::chrono::milliseconds inMinimumInterval = kDefaultIdleInterval);
    // Idle broadcasts stop; a broadcast in progress finishes. Threads: the
    // thread that constructed the queue.
    void DisableIdleBroadcasts();

private:
    class Idle;
    // Keeps the adaptor's descriptor open while the notifier watches it.
    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> mAdaptor;
    std::unique_ptr<QSocketNotifier> mNotifier;
    std::shared_ptr<Idle> mIdle;
};

}  // namespace Vorn
