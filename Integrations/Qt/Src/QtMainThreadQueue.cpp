#include "VornMessagingQt/QtMainThreadQueue.h"

#include <optional>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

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

}  // namespace

// The idle side of the queue. The slot on aboutToBlock holds it weakly and
// keeps a strong copy while it runs, so a listener that disables idle
// broadcasts does not destroy it under the call.
class QtMainThreadQueue::Idle {
public:
    Idle(std::chrono::milliseconds inInterval,
         boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> inAdaptor,
         QAbstractEventDispatcher* inDispatcher)
        : mNotifier(inInterval, std::move(inAdaptor)), mDispatcher(inDispatcher)
    {
        // The timeout only has to wake the loop; the aboutToBlock after it
        // does the rest.
        mWake.setSingleShot(true);
    }
    ~Idle() { QObject::disconnect(mConnection); }

    Idle(const Idle&) = delete;
    Idle& operator=(const Idle&) = delete;

    IntegrationDetail::IdleNotifier& Notifier() { return mNotifier; }

    void Connect(const std::weak_ptr<Idle>& inSelf)
    {
        // Connected to the timer as context, so that the slot runs on this
        // thread and goes with the timer.
        mConnection = QObject::connect(mDispatcher, &QAbstractEventDispatcher::aboutToBlock, &mWake,
                                       [inSelf] {
                                           if (const std::shared_ptr<Idle> self = inSelf.lock()) {
                                               self->AtIdleMoment();
                                           }
                                       });
    }

private:
    void AtIdleMoment()
    {
        // The GLib-based dispatcher says it is about to block before every
        // iteration that may wait, pending events or not; asked only when a
        // broadcast is due.
        QAbstractEventDispatcher* dispatcher = mDispatcher;
        const std::optional<std::chrono::milliseconds> look =
            mNotifier.AtIdleMoment([dispatcher] { return dispatcher->hasPendingEvents(); });
        if (look) {
            // Restarting moves the timeout without waking the loop.
            mWake.start(static_cast<int>(look->count()));
        } else {
            mWake.stop();
        }
    }

    IntegrationDetail::IdleNotifier mNotifier;
    QAbstractEventDispatcher* mDispatcher;
    QTimer mWake;
    QMetaObject::Connection mConnection;
};

QtMainThreadQueue::QtMainThreadQueue() : mAdaptor(Messaging::MainThreadEventLoop())
{
    if (!mAdaptor || mAdaptor->GetWakeUpDescriptor() < 0) {
        mAdaptor.reset();
        return;
    }
    // The notifier belongs to the constructing thread, whose loop then
    // delivers its activations; the descriptor stays readable while calls
    // wait, so a pass that finds it readable always has work.
    mNotifier =
        std::make_unique<QSocketNotifier>(mAdaptor->GetWakeUpDescriptor(), QSocketNotifier::Read);
    QObject::connect(mNotifier.get(), &QSocketNotifier::activated, mNotifier.get(), [] {
        // Guarded: an exception must not unwind through Qt's event loop.
        hesk::config::ErrorManager::Get(false)->RunGuarded(&RunQueuedCalls);
    });
}

QtMainThreadQueue::~QtMainThreadQueue() = default;

void QtMainThreadQueue::EnableIdleBroadcasts(std::chrono::milliseconds inMinimumInterval)
{
    if (!mNotifier) {
        return;
    }
    if (mIdle) {
        mIdle->Notifier().SetInterval(inMinimumInterval);
        return;
    }
    // The dispatcher of the queue's own thread, whose loop runs the queue.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(mNotifier->thread());
    if (dispatcher == nullptr) {
        return;
    }
    mIdle = std::make_shared<Idle>(inMinimumInterval, mAdaptor, dispatcher);
    mIdle->Connect(mIdle);
}

void QtMainThreadQueue::DisableIdleBroadcasts()
{
    mIdle.reset();
}

}  // namespace Vorn
