#include "VornMessagingGLib/GLibMainThreadQueue.h"

#include <chrono>
#include <optional>
#include <utility>

#include "IdleNotifier.h"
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

// The idle source. GLib prepares and checks sources in order of priority and
// stops at the first priority that has a ready source, so a source of the
// lowest priority is checked only when nothing before it is ready: after a
// poll that did not block, that is the moment before the context would have
// blocked.
struct IdleState {
    explicit IdleState(IntegrationDetail::IdleNotifier inNotifier)
        : mNotifier(std::move(inNotifier))
    {
    }

    IntegrationDetail::IdleNotifier mNotifier;
    // A prepare since the last idle moment: the context went on to poll, so
    // the next prepare follows a wake-up. True at first, so that the first
    // iteration looks for an idle moment.
    bool mPreparedSinceIdle = true;
    // This iteration polls without blocking, to see whether it is idle.
    bool mLooking = false;
    // On GLib's monotonic clock (microseconds); -1 when nothing is due.
    gint64 mWakeAt = -1;
};

struct IdleSource {
    GSource mSource;
    IdleState* mState;
};

IdleState& StateOf(GSource* inSource)
{
    return *reinterpret_cast<IdleSource*>(inSource)->mState;
}

gboolean PrepareIdle(GSource* inSource, gint* outTimeout)
{
    IdleState& state = StateOf(inSource);
    // Right after an idle moment the context may block: it was idle and said
    // so. Only a wake-up (another prepare) or the time of the next look
    // makes it look again.
    state.mLooking = state.mPreparedSinceIdle;
    state.mPreparedSinceIdle = true;
    *outTimeout = -1;
    if (!state.mLooking && state.mWakeAt >= 0) {
        const gint64 left = state.mWakeAt - g_source_get_time(inSource);
        if (left <= 0) {
            state.mLooking = true;
        } else {
            *outTimeout = static_cast<gint>((left + 999) / 1000);
        }
    }
    if (state.mLooking) {
        *outTimeout = 0;
    }
    return FALSE;
}

gboolean CheckIdle(GSource* inSource)
{
    const IdleState& state = StateOf(inSource);
    return state.mLooking || (state.mWakeAt >= 0 && g_source_get_time(inSource) >= state.mWakeAt);
}

gboolean DispatchIdle(GSource* inSource, GSourceFunc, gpointer)
{
    IdleState& state = StateOf(inSource);
    state.mLooking = false;
    state.mPreparedSinceIdle = false;
    state.mWakeAt = -1;
    // The notifier guards the broadcast: no exception crosses GLib. GLib
    // holds the source, and with it the state, until this returns, also when
    // a listener destroys the queue.
    const std::optional<std::chrono::milliseconds> look = state.mNotifier.AtIdleMoment();
    if (g_source_is_destroyed(inSource)) {
        return G_SOURCE_REMOVE;
    }
    if (look) {
        state.mWakeAt = g_get_monotonic_time() + static_cast<gint64>(look->count()) * 1000;
    }
    return G_SOURCE_CONTINUE;
}

void FinalizeIdle(GSource* inSource)
{
    delete reinterpret_cast<IdleSource*>(inSource)->mState;
}

GSourceFuncs sIdleSourceFuncs = {&PrepareIdle,  &CheckIdle, &DispatchIdle,
                                 &FinalizeIdle, nullptr,    nullptr};

}  // namespace

GLibMainThreadQueue::GLibMainThreadQueue(GMainContext* inContext)
    : mAdaptor(Messaging::MainThreadEventLoop()),
      mContext(inContext),
      mSource(nullptr),
      mIdleSource(nullptr)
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
    DisableIdleBroadcasts();
    if (mSource != nullptr) {
        g_source_destroy(mSource);
        g_source_unref(mSource);
    }
}

void GLibMainThreadQueue::EnableIdleBroadcasts(std::chrono::milliseconds inMinimumInterval)
{
    if (mSource == nullptr) {
        return;
    }
    if (mIdleSource != nullptr) {
        StateOf(mIdleSource).mNotifier.SetInterval(inMinimumInterval);
        return;
    }
    auto* state = new IdleState(IntegrationDetail::IdleNotifier(inMinimumInterval, mAdaptor));
    mIdleSource = g_source_new(&sIdleSourceFuncs, sizeof(IdleSource));
    reinterpret_cast<IdleSource*>(mIdleSource)->mState = state;
    g_source_set_name(mIdleSource, "Vorn idle notifications");
    g_source_set_priority(mIdleSource, G_PRIORITY_LOW);
    g_source_attach(mIdleSource, mContext);
}

void GLibMainThreadQueue::DisableIdleBroadcasts()
{
    if (mIdleSource != nullptr) {
        g_source_destroy(mIdleSource);
        g_source_unref(mIdleSource);
        mIdleSource = nullptr;
    }
}

}  // namespace Vorn
