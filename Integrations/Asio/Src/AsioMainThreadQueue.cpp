#include "VornMessagingAsio/AsioMainThreadQueue.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "IdleNotifier.h"
#include "VornMessaging/Messaging.h"
#include "VornMessaging/StationUtils.h"
#include "hesk/config/ErrorManager.h"
#include "hesk/threads/MainThread.h"

namespace Vorn {

namespace {

int RunQueuedCallsGuarded()
{
    StationUtils::FlushPostedMessagesOnUIThread();
    return 0;
}

}  // namespace

// Owned by the queue alone; a wait in flight refers to it weakly, so a
// completion that was already on its way when the queue went finds nothing.
class AsioMainThreadQueue::Watch : public std::enable_shared_from_this<Watch> {
public:
    Watch(boost::asio::io_context& inContext,
          boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> inAdaptor, int inDescriptor)
        : mAdaptor(std::move(inAdaptor)), mDescriptor(inContext, inDescriptor)
    {
    }

    void Wait()
    {
        std::weak_ptr<Watch> weakSelf = shared_from_this();
        mDescriptor.async_wait(
            boost::asio::posix::descriptor_base::wait_read,
            [weakSelf](const boost::system::error_code& inError) {
                const std::shared_ptr<Watch> self = weakSelf.lock();
                if (!self || inError) {
                    return;
                }
                // The reactor watches edge-triggered: wait
                // again before the queue is cleared, so no
                // signal falls between the two, also when a
                // call's failure leaves this handler.
                self->Wait();
                hesk::config::ErrorManager::Get(false)->RunGuarded(&RunQueuedCallsGuarded);
            });
    }

private:
    // Keeps the adaptor's descriptor open while its duplicate is watched.
    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> mAdaptor;
    boost::asio::posix::stream_descriptor mDescriptor;
};

// The idle side of the queue. Run holds a copy while it tells it of an idle
// moment, so a listener that disables idle broadcasts does not destroy it
// under the call.
class AsioMainThreadQueue::Idle {
public:
    Idle(boost::asio::io_context& inContext, std::chrono::milliseconds inInterval,
         boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> inAdaptor)
        : mNotifier(inInterval, std::move(inAdaptor)), mWake(inContext)
    {
    }

    IntegrationDetail::IdleNotifier& Notifier() { return mNotifier; }

    void AtIdleMoment()
    {
        const std::optional<std::chrono::milliseconds> look = mNotifier.AtIdleMoment();
        if (!look) {
            // A wait still pending wakes the context once more for nothing;
            // cancelling it would wake it just the same.
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto target = now + *look;
        // Moving the expiry cancels the wait in progress, and its completion
        // wakes the context: re-arming at every idle moment would wake it at
        // every idle moment. A wait that ends in time is left alone.
        if (mWakeAt > now && mWakeAt <= target) {
            return;
        }
        mWake.expires_at(target);
        // The completion only has to wake the context; the idle moment after
        // it does the rest.
        mWake.async_wait([](const boost::system::error_code&) {});
        mWakeAt = target;
    }

private:
    IntegrationDetail::IdleNotifier mNotifier;
    boost::asio::steady_timer mWake;
    std::chrono::steady_clock::time_point mWakeAt{};
};

AsioMainThreadQueue::AsioMainThreadQueue(boost::asio::io_context& inContext) : mContext(inContext)
{
    boost::shared_ptr<hesk::threads::AsyncEventLoopAdaptor> adaptor =
        Messaging::MainThreadEventLoop();
    if (!adaptor || adaptor->GetWakeUpDescriptor() < 0) {
        return;
    }
    // The stream descriptor closes what it is given; the adaptor's own
    // descriptor must stay the adaptor's.
    const int duplicate = ::fcntl(adaptor->GetWakeUpDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return;
    }
    try {
        mWatch = std::make_shared<Watch>(inContext, std::move(adaptor), duplicate);
    } catch (...) {
        ::close(duplicate);
        throw;
    }
    mWatch->Wait();
}

AsioMainThreadQueue::~AsioMainThreadQueue() = default;

std::size_t AsioMainThreadQueue::Run()
{
    // A handler or an idle listener may destroy the queue: the watch, which
    // the queue alone owns, tells Run so, and from then on Run reads nothing
    // of the queue and runs the context as io_context::run() does.
    boost::asio::io_context& context = mContext;
    const std::weak_ptr<Watch> connected = mWatch;
    std::size_t handlers = 0;
    for (;;) {
        // poll runs every ready handler, looks at the reactor without
        // blocking, and returns once nothing more is ready: the moment before
        // run_one would block.
        handlers += context.poll();
        if (context.stopped()) {
            return handlers;
        }
        if (connected.expired()) {
            return handlers + context.run();
        }
        if (const std::shared_ptr<Idle> idle = mIdle) {
            idle->AtIdleMoment();
            if (connected.expired()) {
                return handlers + context.run();
            }
        }
        const std::size_t ran = context.run_one();
        if (ran == 0) {
            return handlers;
        }
        handlers += ran;
    }
}

void AsioMainThreadQueue::EnableIdleBroadcasts(std::chrono::milliseconds inMinimumInterval)
{
    if (!mWatch) {
        return;
    }
    if (mIdle) {
        mIdle->Notifier().SetInterval(inMinimumInterval);
        return;
    }
    mIdle = std::make_shared<Idle>(mContext, inMinimumInterval, Messaging::MainThreadEventLoop());
}

void AsioMainThreadQueue::DisableIdleBroadcasts()
{
    mIdle.reset();
}

}  // namespace Vorn
