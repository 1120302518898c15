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
// Typical use, on the main thread:
//
//     Vorn::Messaging::Initialize();
//     GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
//     {
//         Vorn::GLibMainThreadQueue queue(nullptr);  // the default context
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
    // inContext null: GLib's default main context. The source has the default
    // priority. The context must outlive the queue.
    explicit GLibMainThreadQueue(GMainContext* inContext);
    // Detaches the source; calls still queued wait for a flush or Terminate.
    ~GLibMainThreadQueue();

    GLibMainThreadQueue(const GLibMainThreadQueue&) = delete;
    GLibMainThreadQueue& operator=(const GLibMainThreadQueue&) = delete;

private:
    // Keeps the adaptor's descriptor open while the source watches it.
    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> mAdaptor;
    GSource* mSource;
};

}  // namespace Vorn
