#include "RelayGraph.h"

#include <unordered_map>
#include <unordered_set>

#include "VornMessaging/Broadcaster.h"
#include "VornMessaging/Listener.h"
#include "VornMessaging/Station.h"
#include "hesk/config/ModuleTeardown.h"
#include "hesk/threads/RecursiveMutex.h"
#include "LockOrder.h"

namespace Vorn {
namespace Internal {
namespace RelayGraph {

namespace {

// Taken by station-to-station registrations for their search and insertion,
// and by stations as they are built and destroyed; ranked in LockOrder.h.
// Never destroyed: stations are still built and destroyed while the process
// exits.
hesk::config::NeverDestroyed<hesk::threads::RecursiveMutex> sGraphLockStorage{
    hesk::threads::LockOrder::kRelayGraph};
hesk::threads::RecursiveMutex& sGraphLock = sGraphLockStorage.Get();

// The live stations, by the address of their Listener part, which is what a
// broadcaster's record holds; touched only under sGraphLock. Destroyed when
// the library is unloaded: a station destroyed after that is simply not
// known any more. Process exit leaves it to the threads that still build and
// destroy stations.
using StationSet = std::unordered_map<const Listener*, Station*>;
StationSet* sStations HESK_GUARDED_BY(sGraphLock) = nullptr;
bool sStationsGone HESK_GUARDED_BY(sGraphLock) = false;

class StationSetOwner {
public:
    StationSetOwner() = default;
    StationSetOwner(const StationSetOwner&) = delete;
    StationSetOwner& operator=(const StationSetOwner&) = delete;
    ~StationSetOwner()
    {
        if (!hesk::config::ModuleIsUnloading()) {
            return;
        }
        hesk::threads::ScopedLock lock(sGraphLock, nullptr);
        delete sStations;
        sStations = nullptr;
        sStationsGone = true;
    }
};
StationSetOwner sStationSetOwner;

Station* EnrolledStation(const Listener* inListener) HESK_REQUIRES(sGraphLock)
{
    if (sStations == nullptr) {
        return nullptr;
    }
    const auto found = sStations->find(inListener);
    return found == sStations->end() ? nullptr : found->second;
}

}  // namespace

void Enrol(Station& inStation)
{
    hesk::threads::ScopedLock lock(sGraphLock, "RelayGraph::Enrol");
    if (sStationsGone) {
        return;
    }
    if (sStations == nullptr) {
        sStations = new StationSet();
    }
    sStations->emplace(static_cast<const Listener*>(&inStation), &inStation);
}

void Withdraw(Station& inStation) noexcept
{
    hesk::threads::ScopedLock lock(sGraphLock, "RelayGraph::Withdraw");
    if (sStations != nullptr) {
        sStations->erase(static_cast<const Listener*>(&inStation));
    }
}

CycleCheck::CycleCheck(Broadcaster& inBroadcaster, const ListenerRecord& inRecord,
                       ListRecords inList)
{
    // The caller vouches for the listener it registers, so its type may be
    // asked here; most listeners are no station and cost nothing more.
    boost::shared_ptr<Listener> weakListener = inRecord.LockWeakListener();
    Listener* listener = weakListener ? weakListener.get() : inRecord.GetRawListener();
    Station* const station = dynamic_cast<Station*>(listener);
    if (station == nullptr) {
        return;
    }
    if (weakListener) {
        mLockedListeners.push_back(std::move(weakListener));
    }
    sGraphLock.Lock("Broadcaster::AddListener2");
    mLocked = true;

    // Depth first, without recursion: chains may be long. A station reached
    // twice is searched once.
    try {
        std::unordered_set<const Station*> searched;
        mToSearch.push_back(station);
        while (!mToSearch.empty()) {
            Station* const next = mToSearch.back();
            mToSearch.pop_back();
            if (static_cast<Broadcaster*>(next) == &inBroadcaster) {
                mClosesCycle = true;
                break;
            }
            if (searched.insert(next).second) {
                inList(*next, *this);
            }
        }
    } catch (...) {
        Release();
        throw;
    }
    mToSearch.clear();
    if (mClosesCycle) {
        Release();
    }
}

CycleCheck::~CycleCheck()
{
    Release();
    mLockedListeners.clear();
}

// A check holds sGraphLock from its construction until Release, a span that
// the thread-safety analysis does not follow; so are its visits, under it.
void CycleCheck::Release() noexcept HESK_NO_THREAD_SAFETY_ANALYSIS
{
    if (mLocked) {
        mLocked = false;
        sGraphLock.Unlock();
    }
}

void CycleCheck::Visit(const ListenerRecord& inRecord) HESK_NO_THREAD_SAFETY_ANALYSIS
{
    // A raw listener is not touched: it may be in its destructor on another
    // thread. Being enrolled proves a station's destructor has not begun, and
    // its Broadcaster part may be read.
    if (Listener* const raw = inRecord.GetRawListener()) {
        if (Station* const station = EnrolledStation(raw)) {
            mToSearch.push_back(station);
        }
        return;
    }
    boost::shared_ptr<Listener> weakListener = inRecord.LockWeakListener();
    if (!weakListener) {
        return;
    }
    if (Station* const station = EnrolledStation(weakListener.get())) {
        mToSearch.push_back(station);
    }
    mLockedListeners.push_back(std::move(weakListener));
}

}  // namespace RelayGraph
}  // namespace Internal
}  // namespace Vorn
