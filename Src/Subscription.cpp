#include "VornMessaging/Subscription.h"

#include "VornMessaging/Broadcaster.h"
#include "VornMessaging/Station.h"
#include "VornMessaging/StationRegistry.h"
#include "VornMessaging/StationUtils.h"

namespace Vorn {
namespace {

// Whether a station holds inListener: StationUtils::AddListener registers
// nothing, and says nothing, for an identifier that no station is registered
// under. Only the pointers are compared: a station that another thread
// disposes of meanwhile is not touched.
bool StationHolds(const hesk::utility::ImmutableString& inStationID, Listener& inListener)
{
    Station* const station = StationRegistry::FindStation(inStationID);
    return station != nullptr && inListener.HasBroadcaster(station);
}

}  // namespace

Subscription::Subscription() noexcept : mBroadcaster(nullptr) {}

Subscription::Subscription(Target inTarget,
                           boost::shared_ptr<detail::SubscriptionListener> inListener)
    : mBroadcaster(inTarget.mBroadcaster), mStationID(std::move(inTarget.mStationID))
{
    if (mBroadcaster != nullptr) {
        mBroadcaster->AddListener(inListener.get());
    } else {
        StationUtils::AddListener(mStationID, inListener.get());
        if (!StationHolds(mStationID, *inListener)) {
            // Not connected, so that IsConnected() shows the mistake (a
            // misspelt or not yet registered identifier). The station may
            // also have been given up since the listener was added to it, and
            // still deliver to it: the listener leaves it, and this waits for
            // those deliveries, before the handler is destroyed.
            Broadcaster::EndSubscription(*inListener);
            mStationID = hesk::utility::ImmutableString();
            return;
        }
    }
    mListener = std::move(inListener);
}

Subscription::Subscription(Subscription&& inOther) noexcept
    : mListener(std::move(inOther.mListener)),
      mBroadcaster(inOther.mBroadcaster),
      mStationID(std::move(inOther.mStationID))
{
    inOther.mBroadcaster = nullptr;
}

Subscription& Subscription::operator=(Subscription&& inOther)
{
    if (this != &inOther) {
        Disconnect();
        mListener = std::move(inOther.mListener);
        mBroadcaster = inOther.mBroadcaster;
        mStationID = std::move(inOther.mStationID);
        inOther.mBroadcaster = nullptr;
    }
    return *this;
}

Subscription::~Subscription()
{
    Disconnect();
}

void Subscription::Disconnect()
{
    if (!mListener) {
        return;
    }
    // While the whole listener still lives: on a worker thread this returns
    // only once no delivery to it is in progress, so nothing runs the handler
    // after this reference goes.
    Broadcaster::EndSubscription(*mListener);
    // A delivery to the handler in progress on this thread's stack holds its
    // own reference and destroys the handler when it returns.
    mListener.reset();
    mBroadcaster = nullptr;
    mStationID = hesk::utility::ImmutableString();
}

}  // namespace Vorn
