// VornMessaging/Station.h: a named channel.
//
//   Station   a Broadcaster with an identifier that is also a Listener, so
//             stations can be chained: a station held by another broadcaster
//             relays what it hears to its own listeners.
//
// Ownership: whoever created a station owns it until it is handed to the
// station registry (StationRegistry::RegisterStation), which then decides when
// it is destroyed.
//
// Threads: as for Broadcaster and Listener; a station adds no lock.
#pragma once

#include "VornMessaging/Broadcaster.h"
#include "VornMessaging/Export.h"
#include "VornMessaging/Listener.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

class VORN_MESSAGING_API Station : public Broadcaster, public Listener {
public:
    // Known to nobody until it is registered.
    explicit Station(const hesk::utility::ImmutableString& inStationID);
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Detaches the station from the broadcasters it listens to and from its
    // own listeners. The registry always forgets a station before destroying it.
    ~Station() override;

    // Delivers to the station's listeners, as Broadcaster::BroadcastMessage.
    void BroadcastMessage(const Message& inMessage) override;

    // Relays the very message object to the station's own listeners through
    // Broadcaster::BroadcastMessage, so an override of BroadcastMessage in a
    // derived class does not see relayed messages.
    void ListenToMessage(const Message& inMessage) override;

    hesk::utility::ImmutableString GetStationID() const { return mStationID; }

private:
    hesk::utility::ImmutableString mStationID;
};

}  // namespace Vorn
