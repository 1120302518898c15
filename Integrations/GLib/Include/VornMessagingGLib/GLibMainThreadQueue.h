// VornMessagingGLib/GLibMainThreadQueue.h: running the main thread's queue
// from a GLib main context (the loop of GTK and GStreamer applications).
//
//   GLibMainThreadQueue   while it lives, a GSource attached to the context
//                         runs what other threads post
//                         (StationUtils::PostMessageToUIThread,
//                         AsyncCallFromMainThread) in the first iteration of
//                         the context after they post it.
//
// The source watches the queue's wake-up descriptor, so the context sleeps
// until something is posted: nothing polls.
//
// Idle notifications (off unless asked for): after EnableIdleBroadcasts, a
// second source, of G_PRIORITY_LOW, broadcasts ApplicationIdleMessage on
// kStation_Idle, which drives every armed IdleCountdownTimer, each time the
// context has been woken and then finds nothing of higher priority ready
// (after a poll that does not block) and nothing in the main thread's queue,
// at most once per interval. A context that stays idle is not woken for it,
// except while an IdleCountdownTimer is armed: then it is woken when the
// earliest deadline comes (not sooner than the interval allows), since a
// timer looks at the time only when it is told of an idle moment. Sources of
// lower priority than G_PRIORITY_LOW do not keep the context from being idle.
//
// During delivery: an idle listener may disable idle broadcasts, arm timers,
// quit the loop or destroy the queue.
//
// Typical use, on the main thread:
//
//     Vorn::Messaging::Initialize();
//     GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
//     {
//         Vorn::GLibMainThreadQueue queue(nullptr);  // the default context
//         queue.EnableIdleBroadcasts();  // only if idle timers are used
//         g_main_loop_run(loop);
//     }
//     g_main_loop_unref(loop);
//     Vorn::Messaging::Terminate();
//
// Threads: construct it on the main thread (the thread of the outermost
// Messaging::Initialize) after Initialize, iterate the context on the main
// thread only, and destroy the queue on the main thread before the final
// Messaging::Terminate. Constructed while the library is stopped, it connects
// nothing.
//
// A queued call that throws is handed to hesk's error manager, as a failing
// listener is (no exception crosses GLib); the calls queued after it run in
// the next iteration.
#pragma once

#include <chrono>

#include <boost/shared_ptr.hpp>
#include <glib.h>

#include "VornMessagingGLib/Export.h"

namespace hesk {
namespace threads {
class AsyncEventLoopAdaptor;
}
}  // namespace hesk

namespace Vorn {

class VORN_MESSAGING_GLIB_API GLibMainThreadQueue {
public:
    static constexpr std::chrono::milliseconds kDefaultIdleInterval{100};

    // inContext null: GLib's default main context. The source has the default
    // priority. The context must outlive the queue.
    explicit GLibMainThreadQueue(GMainContext* inContext);
    // Detaches the sources; calls still queued wait for a flush or Terminate.
    ~GLibMainThreadQueue();

    GLibMainThreadQueue(const GLibMainThreadQueue&) = delete;
    GLibMainThreadQueue& operator=(const GLibMainThreadQueue&) = delete;

    // Opts in to idle broadcasts, at most one per inMinimumInterval (at least
    // 1 ms); called again, it changes the interval. Does nothing when the
    // queue connected nothing (the library was stopped). Threads: the main
    // thread, which iterates the context.
    void EnableIdleBroadcasts(std::chrono::milliseconds inMinimumInterval = kDefaultIdleInterval);
    // Idle broadcasts stop; a broadcast in progress finishes. Threads: the
    // main thread.
    void DisableIdleBroadcasts();

private:
    // Keeps the adaptor's descriptor open while the source watches it.
    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> mAdaptor;
    GMainContext* mContext;
    GSource* mSource;
    GSource* mIdleSource;
};

}  // namespace Vorn
