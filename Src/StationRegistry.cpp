#include "VornMessaging/StationRegistry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "VornFoundation/ThreadManager.h"
#include "VornMessaging/Station.h"
#include "hesk/threads/RecursiveMutex.h"
#include "hesk/utility/Guid.h"

namespace Vorn {
namespace StationRegistry {

namespace {

using hesk::utility::ImmutableString;

struct StationRecord {
    ImmutableString mStationID;
    StationFactory mFactory;
    Station* mStation;
    std::uint32_t mRetainCount;
    bool mDisposePending;
};

// Ordered by the identifiers' identity values (ImmutableString's operator<).
using StationMap = std::map<ImmutableString, StationRecord>;
using DeferredDisposals = std::vector<Station*>;

// Built when the library is loaded, so it outlives the exit handlers below,
// which are registered later and therefore run earlier.
hesk::threads::RecursiveMutex sRegistryLock;

// Everything below is touched only under sRegistryLock.
StationMap* sStationMap = nullptr;
bool sStationMapCreated = false;  // never cleared: the map is not made twice
bool sRegistryAlive = false;
// Stations disposed of off the main thread, oldest first, owned by the list.
DeferredDisposals* sDeferredDisposals = nullptr;

void DestroyStationMap()
{
    hesk::threads::ScopedLock lock(sRegistryLock, nullptr);
    // Frees the records only: stations still registered are not destroyed at
    // exit, since their destructors could reach host objects already gone.
    delete sStationMap;
    sStationMap = nullptr;
}

void ClearRegistryAlive()
{
    hesk::threads::ScopedLock lock(sRegistryLock, nullptr);
    sRegistryAlive = false;
}

// Runs first of the three exit handlers, while the registry is still alive:
// a station's destructor may call back into the registry (dispose of a helper
// station, say) and must find it working, and none of the stations in the list
// is reachable through the map, so destroying them first frees nothing that
// the map still refers to. A destructor may even defer another disposal, so
// the list is taken out under the lock and emptied until it stays empty.
void DestroyDeferredDisposals()
{
    for (;;) {
        DeferredDisposals pending;
        {
            hesk::threads::ScopedLock lock(sRegistryLock, nullptr);
            if (sDeferredDisposals == nullptr || sDeferredDisposals->empty()) {
                delete sDeferredDisposals;
                sDeferredDisposals = nullptr;
                return;
            }
            pending.swap(*sDeferredDisposals);
        }
        for (Station* station : pending) {
            delete station;
        }
    }
}

// The station map, created on the first call that reaches it; null once it has
// been destroyed at process exit, after the one line on standard error that
// says so. The caller holds sRegistryLock.
StationMap* ReachStationMap()
{
    if (!sStationMapCreated) {
        sStationMap = new StationMap();
        sStationMapCreated = true;
        sRegistryAlive = true;
        // Exit handlers run in reverse order of registration: the deferred
        // stations go first, then the alive flag, and the map last, so no call
        // ever reaches a map that is being destroyed.
        std::atexit(DestroyStationMap);
        std::atexit(ClearRegistryAlive);
        std::atexit(DestroyDeferredDisposals);
    }
    if (!sRegistryAlive || sStationMap == nullptr) {
        std::fputs("SERIOUS ERROR!  StationRegistry has already been destructed.\n", stderr);
        return nullptr;
    }
    return sStationMap;
}

// Appends inStation to the deferred-disposal list, creating the list on its
// first use. The caller holds sRegistryLock.
void DeferDisposal(Station* inStation)
{
    if (sDeferredDisposals == nullptr) {
        sDeferredDisposals = new DeferredDisposals();
    }
    sDeferredDisposals->push_back(inStation);
}

// Destroys every deferred station in list order. The caller holds
// sRegistryLock and is on the main thread. The list is taken out first, so a
// destructor that disposes of another station on this thread does not change
// the sequence being walked.
void FlushDeferredDisposals()
{
    if (sDeferredDisposals == nullptr || sDeferredDisposals->empty()) {
        return;
    }
    DeferredDisposals pending;
    pending.swap(*sDeferredDisposals);
    for (Station* station : pending) {
        delete station;
    }
}

// Creates the station of inRecord with the record's factory, while the caller
// holds sRegistryLock. The factory may call back into
// the registry, even erase this very record, so the record is looked up again
// once it returns.
Station* CreateStation(StationMap& ioMap, StationMap::iterator inRecord)
{
    const ImmutableString stationID = inRecord->second.mStationID;
    Station* station = inRecord->second.mFactory(stationID);
    StationMap::iterator record = ioMap.find(stationID);
    if (record == ioMap.end()) {
        // Nobody would own it: the record went away while it was being made.
        delete station;
        return nullptr;
    }
    if (record->second.mStation != nullptr) {
        // A nested lookup from inside the factory stored one first; keep that.
        delete station;
        return record->second.mStation;
    }
    record->second.mStation = station;
    return station;
}

// Takes back the count of a retain whose station could not be made. A disposal
// asked for meanwhile then takes effect: there is no station to destroy. The
// caller holds sRegistryLock.
void UndoRetain(StationMap& ioMap, const ImmutableString& inStationID)
{
    StationMap::iterator record = ioMap.find(inStationID);
    if (record == ioMap.end() || record->second.mStation != nullptr ||
        record->second.mRetainCount == 0) {
        return;
    }
    if (--record->second.mRetainCount == 0 && record->second.mDisposePending) {
        ioMap.erase(record);
    }
}

// Insert-if-absent: an existing record is left exactly as it was. The caller
// holds sRegistryLock.
void InsertRecord(const ImmutableString& inStationID, StationFactory inFactory, Station* inStation)
{
    StationMap* map = ReachStationMap();
    if (map != nullptr) {
        map->emplace(inStationID, StationRecord{inStationID, inFactory, inStation, 0, false});
    }
}

}  // namespace

Station* CreateDefaultStation(const ImmutableString& inStationID)
{
    return new Station(inStationID);
}

void RegisterStation(const ImmutableString& inStationID, StationFactory inFactory)
{
    hesk::threads::ScopedLock lock(sRegistryLock, "StationRegistry::RegisterStation");
    InsertRecord(inStationID, inFactory != nullptr ? inFactory : &CreateDefaultStation, nullptr);
}

void RegisterStation(Station* inStation)
{
    if (inStation == nullptr) {
        return;
    }
    hesk::threads::ScopedLock lock(sRegistryLock, "StationRegistry::RegisterStation");
    // When the identifier is taken (or the registry is gone) the station is
    // not taken and stays with the caller.
    InsertRecord(inStation->GetStationID(), nullptr, inStation);
}

ImmutableString RegisterUniqueStation()
{
    ImmutableString stationID = UniqueStationID();
    RegisterStation(stationID, nullptr);
    return stationID;
}

ImmutableString UniqueStationID()
{
    return ImmutableString::CreateDynamic(hesk::utility::Guid::CreateUnique().AsUTF8String());
}

Station* FindStation(const ImmutableString& inStationID)
{
    hesk::threads::ScopedLock lock(sRegistryLock, "StationRegistry::FindStation");
    StationMap* map = ReachStationMap();
    if (map == nullptr) {
        return nullptr;
    }
    StationMap::iterator record = map->find(inStationID);
    if (record == map->end()) {
        return nullptr;
    }
    if (record->second.mStation == nullptr) {
        return CreateStation(*map, record);
    }
    return record->second.mStation;
}

Station* RetainStation(const ImmutableString& inStationID)
{
    hesk::threads::ScopedLock lock(sRegistryLock, "StationRegistry::RetainStation");
    StationMap* map = ReachStationMap();
    if (map == nullptr) {
        return nullptr;
    }
    StationMap::iterator record = map->find(inStationID);
    if (record == map->end()) {
        return nullptr;
    }
    // Counted before the creation, as the factory may look at the record.
    ++record->second.mRetainCount;
    if (record->second.mStation != nullptr) {
        return record->second.mStation;
    }
    // A retain that yields no station is undone: its caller has nothing to
    // release (and ReleaseStation ignores a record without a station), so a
    // count left raised would keep every later disposal pending for ever.
    const ImmutableString stationID = record->second.mStationID;
    Station* station = nullptr;
    try {
        station = CreateStation(*map, record);
    } catch (...) {
        UndoRetain(*map, stationID);
        throw;
    }
    if (station == nullptr) {
        UndoRetain(*map, stationID);
    }
    return station;
}

void ReleaseStation(const ImmutableString& inStationID)
{
    hesk::threads::ScopedLock lock(sRegistryLock, "StationRegistry::ReleaseStation");
    StationMap* map = ReachStationMap();
    if (map == nullptr) {
        return;
    }
    StationMap::iterator record = map->find(inStationID);
    if (record == map->end() || record->second.mStation == nullptr) {
        return;
    }
    --record->second.mRetainCount;
    if (record->second.mRetainCount == 0 && record->second.mDisposePending) {
        // Forgotten before it is destroyed, so its destructor (which may call
        // back into the registry) can no longer find it.
        Station* station = record->second.mStation;
        record->second.mStation = nullptr;
        map->erase(record);
        delete station;
    }
}

void DisposeStation(const ImmutableString& inStationID)
{
    hesk::threads::ScopedLock lock(sRegistryLock, nullptr);
    StationMap* map = ReachStationMap();
    if (map == nullptr) {
        return;
    }
    StationMap::iterator record = map->find(inStationID);
    if (record == map->end()) {
        return;
    }
    if (record->second.mRetainCount != 0) {
        record->second.mDisposePending = true;
        return;
    }
    Station* station = record->second.mStation;
    record->second.mStation = nullptr;
    map->erase(record);
    if (Vorn::ThreadManager::CurrentThreadIsMainThread()) {
        delete station;
        FlushDeferredDisposals();
    } else if (station != nullptr) {
        // Stations are destroyed only on the main thread: their listeners and
        // the broadcasters they listen to belong to it.
        DeferDisposal(station);
    }
}

void Terminate()
{
    StationMap stations;
    {
        hesk::threads::ScopedLock lock(sRegistryLock, "StationRegistry::Terminate");
        StationMap* map = ReachStationMap();
        if (map == nullptr) {
            return;
        }
        stations.swap(*map);
    }
    // Outside the lock, and in key order; the map is already empty, so none of
    // these can be found again.
    for (auto& entry : stations) {
        delete entry.second.mStation;
    }
}

}  // namespace StationRegistry
}  // namespace Vorn
