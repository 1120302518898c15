#include "VornMessagingAsio/AsioMainThreadQueue.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <fcntl.h>
#include <unistd.h>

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

AsioMainThreadQueue::AsioMainThreadQueue(boost::asio::io_context& inContext)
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

}  // namespace Vorn
