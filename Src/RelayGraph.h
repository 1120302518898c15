// RelayGraph.h: which listeners are stations, and whether a registration would
// make a station relay, directly or through other stations, to itself.
//
// A station relays what it hears to its listeners, so a station among its own
// listeners (or A relaying to B relaying to A) would recurse until the stack
// overflows at the first broadcast. The graph of relays is known wherever a
// station is held by another station by raw pointer or boost::weak_ptr; a
// host object that forwards messages is not seen.
#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "VornMessaging/ListenerRecord.h"

namespace Vorn {

class Broadcaster;
class Listener;
class Station;

namespace Internal {
namespace RelayGraph {

// From Station's constructor and destructor: while a station is enrolled, its
// Broadcaster part may be read by a search that holds the graph's lock.
void Enrol(Station& inStation);
void Withdraw(Station& inStation) noexcept;

// Made by Broadcaster::AddListener before it adds inRecord to inBroadcaster.
// When the record names a station, it takes the graph's lock, which it holds
// until it is destroyed (so that two registrations cannot close a cycle
// between them), and searches the stations that the listener relays to for
// inBroadcaster.
class CycleCheck {
public:
    // Hands each record of inHolder, under inHolder's lock, to Visit.
    using ListRecords = void (*)(Broadcaster& inHolder, CycleCheck& ioCheck);

    CycleCheck(Broadcaster& inBroadcaster, const ListenerRecord& inRecord, ListRecords inList);
    // Lets go of the graph's lock, then of the listeners it locked.
    ~CycleCheck();
    CycleCheck(const CycleCheck&) = delete;
    CycleCheck& operator=(const CycleCheck&) = delete;

    // True when adding the record would close a cycle; the lock is then
    // already released.
    bool ClosesCycle() const { return mClosesCycle; }

    void Visit(const ListenerRecord& inRecord);

private:
    void Release() noexcept;

    bool mLocked = false;
    bool mClosesCycle = false;
    std::vector<Station*> mToSearch;
    // Listeners held weakly that the search locked: let go of only once no
    // lock is held, since the last reference may destroy them.
    std::vector<boost::shared_ptr<Listener>> mLockedListeners;
};

}  // namespace RelayGraph
}  // namespace Internal
}  // namespace Vorn
