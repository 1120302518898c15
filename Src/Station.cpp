#include "VornMessaging/Station.h"

#include "RelayGraph.h"
#include "StationLifetime.h"

namespace Vorn {

Station::Station(const hesk::utility::ImmutableString& inStationID)
    : Broadcaster(), Listener(), mStationID(inStationID)
{
    Internal::RelayGraph::Enrol(*this);
}

// The bases do the detaching: the Listener part leaves every broadcaster that
// holds this station, then the Broadcaster part lets go of its listeners.
// Leaving the relay graph first keeps a search from reading the station while
// they do.
Station::~Station()
{
    Internal::RelayGraph::Withdraw(*this);
}

void Station::BroadcastMessage(const Message& inMessage)
{
    // The use keeps the registry from destroying the station under its own
    // broadcast; its end may destroy it, so nothing follows it.
    Internal::ScopedStationUse use(*this);
    Broadcaster::BroadcastMessage(inMessage);
}

void Station::ListenToMessage(const Message& inMessage)
{
    // Qualified on purpose: a derived station's BroadcastMessage override is
    // for messages broadcast on it, not for the ones it relays.
    Internal::ScopedStationUse use(*this);
    Broadcaster::BroadcastMessage(inMessage);
}

}  // namespace Vorn
