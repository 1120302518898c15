// VornMessaging/Station.h: a named channel.
//
//   Station   a Broadcaster with an identifier that is also a Listener, so
//             stations can be chained: a station held by another broadcaster
//             relays what it hears to its own listeners.
//
// Ownership: whoever created a station owns it until it is handed to the
// station registry (StationRegistry::RegisterStation), which then decides when
// it is destroyed. The registry never destroys a station while the library
// uses it (a broadcast on it, a relay through it, a StationUtils action), and
// destroys it only on the main thread, with neither the registry's lock nor a
// broadcaster's held.
//
// Relays: a station added to another station relays what it hears, and may
// relay to stations in turn. A registration that would close a cycle (a
// station added to itself, or A relaying to B relaying to A) is refused with a
// contract report from Vorn::Broadcaster::AddListener, when the listener is a
// station held by raw pointer or boost::weak_ptr (a host object that forwards
// messages is not seen). A chain of relays is delivered by recursion on the
// main thread's stack: at most 600 bytes for each station in an optimised
// build, so a chain of 10,000 stations is always delivered on an 8 MiB stack
// (measured at -O2: 480 bytes with g++ 12, where a chain of 17,000 is
// delivered and one of 18,000 overflows, and 416 bytes with clang 14);
// sanitizer builds need several times that (AddressSanitizer about 2,300
// bytes). Keep chains to a few hundred stations.
//
// Threads: as for Broadcaster and Listener. A station adds no lock to
// delivery; registering a station as a listener of a station takes the lock
// of the relay graph for the search.
#pragma once

#include <atomic>
#include <cstdint>

#include "VornMessaging/Broadcaster.h"
#include "VornMessaging/Export.h"
#include "VornMessaging/Listener.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

namespace Internal {
class StationLifetime;
}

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
    friend class Internal::StationLifetime;

    hesk::utility::ImmutableString mStationID;
    // The library's uses of the station in progress, and whether the registry
    // has given it up (the registry's business, see StationLifetime).
    std::atomic<std::uint32_t> mUseState{0};
};

}  // namespace Vorn
