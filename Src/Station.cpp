#include "VornMessaging/Station.h"

namespace Vorn {

Station::Station(const hesk::utility::ImmutableString& inStationID)
    : Broadcaster(), Listener(), mStationID(inStationID)
{
}

// The bases do the detaching: the Listener part leaves every broadcaster that
// holds this station, then the Broadcaster part lets go of its listeners.
Station::~Station() = default;

void Station::BroadcastMessage(const Message& inMessage)
{
    Broadcaster::BroadcastMessage(inMessage);
}

void Station::ListenToMessage(const Message& inMessage)
{
    // Qualified on purpose: a derived station's BroadcastMessage override is
    // for messages broadcast on it, not for the ones it relays.
    Broadcaster::BroadcastMessage(inMessage);
}

}  // namespace Vorn
