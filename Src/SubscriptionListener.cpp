#include "VornMessaging/Subscription.h"

namespace Vorn {
namespace detail {

SubscriptionListener::SubscriptionListener(TrackedOwner inOwner) : mOwner(std::move(inOwner)) {}

SubscriptionListener::~SubscriptionListener() = default;

void SubscriptionListener::ListenToMessage(const Message& inMessage)
{
    // The subscription may end inside this call, on this thread, where its
    // removal does not wait: this reference is then the last, and the handler
    // goes when the call returns, never under itself. Declared first, so that
    // it goes after the owner below, whose last reference may end the
    // subscription too.
    const boost::shared_ptr<SubscriptionListener> self = weak_from_this().lock();
    if (!self) {
        return;
    }
    TrackedOwner::Held owner;
    if (!mOwner.Lock(owner)) {
        return;
    }
    Deliver(inMessage);
}

}  // namespace detail
}  // namespace Vorn
