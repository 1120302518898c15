#include "VornMessagingGLib/GLibMainThreadQueue.h"

#include <utility>

#include "VornMessaging/Messaging.h"
#include "VornMessaging/StationUtils.h"
#include "hesk/config/ErrorManager.h"
#include "hesk/threads/MainThread.h"

namespace Vorn {

namespace {

int RunQueuedCalls()
{
    StationUtils::FlushPostedMessagesOnUIThread();
    return 0;
}

// With no prepare and no check, GLib dispatches the source whenever its
// descriptor polled readable.
gboolean DispatchQueue(GSource*, GSourceFunc, gpointer)
{
    // Guarded: an exception must not unwind through GLib's C frames.
    hesk::config::ErrorManager::Get(false)->RunGuarded(&RunQueuedCalls);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs sQueueSourceFuncs = {nullptr, nullptr, &DispatchQueue, nullptr, nullptr, nullptr};

}  // namespace

GLibMainThreadQueue::GLibMainThreadQueue(GMainContext* inContext)
    : mAdaptor(Messaging::MainThreadEventLoop()), mSource(nullptr)
{
    if (!mAdaptor || mAdaptor->GetWakeUpDescriptor() < 0) {
        mAdaptor.reset();
        return;
    }
    mSource = g_source_new(&sQueueSourceFuncs, sizeof(GSource));
    g_source_set_name(mSource, "Vorn main-thread queue");
    g_source_add_unix_fd(mSource, mAdaptor->GetWakeUpDescriptor(), G_IO_IN);
    g_source_attach(mSource, inContext);
}

GLibMainThreadQueue::~GLibMainThreadQueue()
{
    if (mSource != nullptr) {
        g_source_destroy(mSource);
        g_source_unref(mSource);
    }
}

}  // namespace Vorn
