#include "VornMessagingQt/QtMainThreadQueue.h"

#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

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

}  // namespace Vorn
