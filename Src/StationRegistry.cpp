#include "VornMessaging/StationRegistry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/function.hpp>

#include "ContractReport.h"
#include "DeliveryFrames.h"
#include "MainThreadAdaptor.h"
#include "RegistrySnapshot.h"
#include "StationLifetime.h"
#include "VornFoundation/ThreadManager.h"
#include "VornMessaging/Station.h"
#include "hesk/config/ModuleTeardown.h"
#include "hesk/threads/RecursiveMutex.h"
#include "hesk/utility/Guid.h"
#include "LockOrder.h"

namespace Vorn {
namespace StationRegistry {

namespace {

using hesk::utility::ImmutableString;
using Vorn::Internal::StationLifetime;

const char kSourcePath[] = "..\\..\\Src\\StationRegistry";

struct StationRecord {
    ImmutableString mStationID;
    StationFactory mFactory;
    Station* mStation;
    std::uint32_t mRetainCount;
    bool mDisposePending;
    // Tells this record from a later one registered under the same identifier.
    std::uint64_t mSerial;
};

// The records, ordered by the identifiers' identity values (ImmutableString's
// operator<), which is the order Terminate and UnregisterFactory walk them
// in; beside them a hashed index by identity value, so that the lookup of
// every StationUtils action and posted delivery does not depend on how many
// stations there are. Only what the registry uses of std::map.
class StationMap {
public:
    using Records = std::map<ImmutableString, StationRecord>;
    using iterator = Records::iterator;

    iterator begin() { return mRecords.begin(); }
    iterator end() { return mRecords.end(); }

    iterator find(const ImmutableString& inStationID)
    {
        const Index::const_iterator entry = mIndex.find(inStationID.GetIdentity());
        return entry == mIndex.end() ? mRecords.end() : entry->second;
    }

    // Insert-if-absent, as std::map::emplace.
    void emplace(const ImmutableString& inStationID, StationRecord&& inRecord)
    {
        const std::pair<iterator, bool> inserted =
            mRecords.emplace(inStationID, std::move(inRecord));
        if (!inserted.second) {
            return;
        }
        try {
            mIndex.emplace(inStationID.GetIdentity(), inserted.first);
        } catch (...) {
            mRecords.erase(inserted.first);
            throw;
        }
    }

    void erase(iterator inRecord)
    {
        mIndex.erase(inRecord->first.GetIdentity());
        mRecords.erase(inRecord);
    }

    void swap(StationMap& ioOther) noexcept
    {
        mRecords.swap(ioOther.mRecords);
        mIndex.swap(ioOther.mIndex);
    }

private:
    using Index = std::unordered_map<std::uint32_t, iterator>;

    Records mRecords;
    Index mIndex;
};

// A station that has left the map and waits for the main thread: disposed of
// on another thread, or given up while the library was using it. The factory
// that made it is kept for UnregisterFactory.
using Internal::RetiredStation;
using Internal::RetiredStations;

// Built when the library is loaded and never destroyed: it outlives the exit
// handlers below, and the threads that still lock it while the process exits.
hesk::config::NeverDestroyed<hesk::threads::RecursiveMutex> sRegistryLockStorage{
    hesk::threads::LockOrder::kStationRegistry};
hesk::threads::RecursiveMutex& sRegistryLock = sRegistryLockStorage.Get();

// Everything below is touched only under sRegistryLock.
StationMap* sStationMap HESK_GUARDED_BY(sRegistryLock) = nullptr;
bool sStationMapCreated HESK_GUARDED_BY(sRegistryLock) =
    false;  // never cleared: the map is not made twice
bool sRegistryAlive HESK_GUARDED_BY(sRegistryLock) = false;
std::uint64_t sNextSerial HESK_GUARDED_BY(sRegistryLock) = 0;
// Retired stations, oldest first, owned by the list. A station is destroyed
// only on the main thread and only once no use of it is in progress.
RetiredStations* sRetired HESK_GUARDED_BY(sRegistryLock) = nullptr;
// Stations that left the retired list to be destroyed and whose destructor
// may still be running, with no lock held (see RegistrySection). Until its
// destructor has returned, a station still counts for UnregisterFactory.
RetiredStations* sDying HESK_GUARDED_BY(sRegistryLock) = nullptr;

// Set while a flush of the retired stations is queued on the main thread, so
// that one call serves every station handed over meanwhile.
std::atomic<bool> sFlushQueued{false};

void QueueFlushOnMainThread() noexcept;

std::size_t CountOf(const RetiredStations& inStations, StationFactory inFactory)
{
    return static_cast<std::size_t>(std::count_if(
        inStations.begin(), inStations.end(),
        [inFactory](const RetiredStation& inStation) { return inStation.mFactory == inFactory; }));
}

// Takes the stations of inDestroyed, whose destructors have returned, off
// the dying list.
void ForgetDying(const RetiredStations& inDestroyed) noexcept
{
    hesk::threads::ScopedLock lock(sRegistryLock, "StationRegistry::ForgetDying");
    for (const RetiredStation& destroyed : inDestroyed) {
        const auto found = std::find_if(
            sDying->begin(), sDying->end(),
            [&](const RetiredStation& inDying) { return inDying.mStation == destroyed.mStation; });
        if (found != sDying->end()) {
            sDying->erase(found);
        }
    }
}

// One hold of the registry lock. Station destructors are host code, so none
// runs under the lock: the stations that the main thread may destroy are
// collected by the calling thread's outermost section, which destroys them
// once it has released the lock.
class HESK_SCOPED_CAPABILITY RegistrySection {
public:
    explicit RegistrySection(const char* inLabel) HESK_ACQUIRE(sRegistryLock)
    {
        sRegistryLock.Lock(inLabel);
        // Set only while a thread holds the lock, so the holder finds its own.
        mOuter = sCurrent;
        if (mOuter == nullptr) {
            sCurrent = this;
        }
    }
    ~RegistrySection() HESK_RELEASE()
    {
        if (mOuter != nullptr) {
            sRegistryLock.Unlock();
            return;
        }
        sCurrent = nullptr;
        // Destroyed once the lock has been released.
        Internal::GivenUpStations stations;
        HandOver(stations);
        sRegistryLock.Unlock();
    }
    RegistrySection(const RegistrySection&) = delete;
    RegistrySection& operator=(const RegistrySection&) = delete;

    // The outermost section of the thread that holds the lock.
    static RegistrySection& Outermost() { return *sCurrent; }
    bool IsOutermost() const { return mOuter == nullptr; }

    // Destroyed at the end of the outermost section. Main thread only, for a
    // station retired with no use in progress.
    void Doom(const RetiredStation& inStation) HESK_REQUIRES(sRegistryLock)
    {
        if (sDying == nullptr) {
            sDying = new RetiredStations();
        }
        sDying->reserve(sDying->size() + mDoomed.size() + 1);
        mDoomed.push_back(inStation);
    }
    // How many stations of inFactory this section has doomed.
    std::size_t DoomedOf(StationFactory inFactory) const { return CountOf(mDoomed, inFactory); }
    // Queues a flush on the main thread at the end of the outermost section.
    void HandToMainThread() { mQueueFlush = true; }
    // Leaves what this section, if it is the outermost one, would do at its
    // end to outStations, which holds nothing yet.
    void HandOver(Internal::GivenUpStations& outStations) noexcept HESK_REQUIRES(sRegistryLock);

private:
    static RegistrySection* sCurrent;

    RegistrySection* mOuter;
    RetiredStations mDoomed;
    bool mQueueFlush = false;
};

RegistrySection* RegistrySection::sCurrent = nullptr;

}  // namespace

namespace Internal {

class GivenUpStationsAccess {
public:
    static void Take(GivenUpStations& outStations, RetiredStations& ioDoomed,
                     bool inHandToMainThread) noexcept HESK_REQUIRES(sRegistryLock)
    {
        // Room was made by Doom, and nobody else adds while the lock is held.
        for (const RetiredStation& station : ioDoomed) {
            sDying->push_back(station);
        }
        outStations.mDoomed.swap(ioDoomed);
        outStations.mHandToMainThread = inHandToMainThread;
    }
};

}  // namespace Internal

namespace {

void RegistrySection::HandOver(Internal::GivenUpStations& outStations) noexcept
    HESK_REQUIRES(sRegistryLock)
{
    if (mOuter != nullptr) {
        return;
    }
    Internal::GivenUpStationsAccess::Take(outStations, mDoomed, mQueueFlush);
    mQueueFlush = false;
}

bool OnMainThread()
{
    return Vorn::ThreadManager::CurrentThreadIsMainThread();
}

RetiredStations& Retired() HESK_REQUIRES(sRegistryLock)
{
    if (sRetired == nullptr) {
        sRetired = new RetiredStations();
    }
    return *sRetired;
}

// The one road by which a station ends once the registry has given it up
// (it has left the map, or never entered it): destroyed at the end of this
// section on the main thread when no use is in progress; otherwise it waits
// among the retired stations for the end of its last use or for the main
// thread. The caller holds the lock in a RegistrySection.
void Discard(Station* inStation, StationFactory inFactory) HESK_REQUIRES(sRegistryLock)
{
    if (inStation == nullptr) {
        return;
    }
    // Room first, so that the station is never left between two owners.
    RetiredStations& retiredStations = Retired();
    if (retiredStations.size() == retiredStations.capacity()) {
        retiredStations.reserve(2 * retiredStations.size() + 4);
    }
    const bool unused = StationLifetime::Retire(*inStation);
    const Listener* const asListener = inStation;
    if (unused && OnMainThread() && !DeliveryFrames::Holds(asListener)) {
        RegistrySection::Outermost().Doom(RetiredStation{inStation, inFactory});
        return;
    }
    retiredStations.push_back(RetiredStation{inStation, inFactory});
    if (unused && !(OnMainThread() && DeliveryFrames::DeferToDeliveryEnd(asListener))) {
        RegistrySection::Outermost().HandToMainThread();
    }
}

// Dooms every retired station that no use holds, in list order. A station
// that a delivery of the main thread is delivering to now (it may be inside a
// derived station's DispatchMessage, before or after any use) waits for that
// delivery to end. On the main thread, in a RegistrySection.
void DoomUnusedRetired() HESK_REQUIRES(sRegistryLock)
{
    if (sRetired == nullptr) {
        return;
    }
    RegistrySection& section = RegistrySection::Outermost();
    std::size_t kept = 0;
    for (const RetiredStation& retired : *sRetired) {
        const Listener* const asListener = retired.mStation;
        if (StationLifetime::IsUnused(*retired.mStation) && !DeliveryFrames::Holds(asListener)) {
            section.Doom(retired);
        } else {
            if (StationLifetime::IsUnused(*retired.mStation)) {
                DeliveryFrames::DeferToDeliveryEnd(asListener);
            }
            (*sRetired)[kept++] = retired;
        }
    }
    sRetired->resize(kept);
}

void RunQueuedFlush()
{
    // Cleared first: a station handed over from here on needs a call of its own.
    sFlushQueued.store(false, std::memory_order_release);
    RegistrySection section("StationRegistry::FlushRetired");
    if (OnMainThread()) {
        DoomUnusedRetired();
    }
}

void QueueFlushOnMainThread() noexcept
{
    if (sFlushQueued.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    bool queued = false;
    try {
        queued = Messaging::Internal::QueueOnMainThread(boost::function<void()>(&RunQueuedFlush));
    } catch (...) {
        // The stations wait for the next destruction point on the main thread.
    }
    if (!queued) {
        sFlushQueued.store(false, std::memory_order_release);
    }
}

// At process exit no thread may be waited for: one that holds the registry
// lock may hold it for ever (a factory on a worker waiting for the main
// thread, say). Where the lock cannot be had at once, the handlers leave
// everything as it is; a leak at exit does no harm, freeing what another
// thread uses would.
// The handlers lock only when they can, which the thread-safety analysis does
// not follow: they are left out of it.
class ExitSection {
public:
    ExitSection() : mLocked(sRegistryLock.TryLock(nullptr)) {}
    ~ExitSection()
    {
        if (mLocked) {
            sRegistryLock.Unlock();
        }
    }
    ExitSection(const ExitSection&) = delete;
    ExitSection& operator=(const ExitSection&) = delete;
    bool Locked() const { return mLocked; }

private:
    bool mLocked;
};

void DestroyStationMap() HESK_NO_THREAD_SAFETY_ANALYSIS
{
    ExitSection section;
    if (!section.Locked()) {
        return;
    }
    // Frees the records only: stations still registered are not destroyed at
    // exit, since their destructors could reach host objects already gone.
    delete sStationMap;
    sStationMap = nullptr;
}

void ClearRegistryAlive() HESK_NO_THREAD_SAFETY_ANALYSIS
{
    ExitSection section;
    if (section.Locked()) {
        sRegistryAlive = false;
    }
}

// Runs first of the three exit handlers, while the registry is still alive:
// a station's destructor may call back into the registry (dispose of a helper
// station, say) and must find it working, and none of the retired stations is
// reachable through the map, so destroying them first frees nothing that the
// map still refers to. A destructor may even retire another station, so the
// list is taken out under the lock until it stays empty. A station still in
// use (by a thread that goes on running) is left alone.
void DestroyUnusedRetiredAtExit() HESK_NO_THREAD_SAFETY_ANALYSIS
{
    for (;;) {
        std::vector<Station*> unused;
        {
            ExitSection section;
            if (!section.Locked() || sRetired == nullptr) {
                return;
            }
            std::size_t kept = 0;
            for (const RetiredStation& retired : *sRetired) {
                if (StationLifetime::IsUnused(*retired.mStation)) {
                    unused.push_back(retired.mStation);
                } else {
                    (*sRetired)[kept++] = retired;
                }
            }
            sRetired->resize(kept);
            if (sRetired->empty()) {
                delete sRetired;
                sRetired = nullptr;
            }
        }
        if (unused.empty()) {
            return;
        }
        for (Station* station : unused) {
            delete station;
        }
    }
}

// The retired stations first, then the dying list, once no destructor that
// the list counts is still running (a thread that goes on running may still
// be inside one: then it stays).
void DestroyRetiredStations() HESK_NO_THREAD_SAFETY_ANALYSIS
{
    DestroyUnusedRetiredAtExit();
    ExitSection section;
    if (section.Locked() && sDying != nullptr && sDying->empty()) {
        delete sDying;
        sDying = nullptr;
    }
}

// The station map, created on the first call that reaches it; null once it has
// been destroyed at process exit, after the one line on standard error that
// says so. The caller holds sRegistryLock.
StationMap* ReachStationMap() HESK_REQUIRES(sRegistryLock)
{
    if (!sStationMapCreated) {
        sStationMap = new StationMap();
        sStationMapCreated = true;
        sRegistryAlive = true;
        // Exit handlers run in reverse order of registration: the retired
        // stations go first, then the alive flag, and the map last, so no call
        // ever reaches a map that is being destroyed.
        std::atexit(DestroyStationMap);
        std::atexit(ClearRegistryAlive);
        std::atexit(DestroyRetiredStations);
    }
    if (!sRegistryAlive || sStationMap == nullptr) {
        std::fputs("SERIOUS ERROR!  StationRegistry has already been destructed.\n", stderr);
        return nullptr;
    }
    return sStationMap;
}

// Takes the record of inRecord out of the map and discards its station. The
// caller holds the lock in a RegistrySection.
void EraseRecord(StationMap& ioMap, StationMap::iterator inRecord) HESK_REQUIRES(sRegistryLock)
{
    Station* const station = inRecord->second.mStation;
    const StationFactory factory = inRecord->second.mFactory;
    // Forgotten before it is given up, so that nothing finds it again.
    inRecord->second.mStation = nullptr;
    ioMap.erase(inRecord);
    Discard(station, factory);
}

// Creates the station of inRecord with the record's factory, while the caller
// holds the lock. The factory may call back into the registry, even erase
// this very record, so the record is looked up again once it returns. A
// station that carries another identifier is a factory failure: it could never
// be released under its record. It is discarded and outMisnamed set, for the
// caller to report once the lock is released.
Station* CreateStation(StationMap& ioMap, StationMap::iterator inRecord, bool& outMisnamed)
    HESK_REQUIRES(sRegistryLock)
{
    const ImmutableString stationID = inRecord->second.mStationID;
    const StationFactory factory = inRecord->second.mFactory;
    Station* station = factory(stationID);
    if (station != nullptr && station->GetStationID() != stationID) {
        Discard(station, factory);
        outMisnamed = true;
        station = nullptr;
    }
    StationMap::iterator record = ioMap.find(stationID);
    if (record == ioMap.end()) {
        // Nobody would own it: the record went away while it was being made.
        Discard(station, factory);
        return nullptr;
    }
    if (record->second.mStation != nullptr) {
        // A nested lookup from inside the factory stored one first; keep that.
        Discard(station, factory);
        return record->second.mStation;
    }
    record->second.mStation = station;
    return station;
}

void ReportMisnamedStation(const char* inFunction, int inLine)
{
    Contract::Report("station->GetStationID() == inStationID", inFunction, kSourcePath, inLine);
}

// A record is claimed while it is retained or its station held (see
// HoldForUse); a disposal of a claimed record stays pending. Under the lock.
bool IsHeld(const StationRecord& inRecord)
{
    return inRecord.mStation != nullptr && StationLifetime::IsHeld(*inRecord.mStation);
}

// Under the lock, where a disposal is asked for: true when the record is
// claimed, and its disposal then marked pending. Holds given back from now on
// take the lock, so that the last claim, whichever it is, sees the mark.
bool DeferDisposal(StationRecord& ioRecord)
{
    const bool held =
        ioRecord.mStation != nullptr && StationLifetime::HoldDisposal(*ioRecord.mStation);
    if (ioRecord.mRetainCount != 0 || held) {
        ioRecord.mDisposePending = true;
        return true;
    }
    return false;
}

// Takes back the count of a retain whose caller gets no station, if the record
// that counted it is still there: whether a station exists by now (a nested
// lookup may have stored one) does not matter. A disposal asked for meanwhile
// then takes effect. The caller holds the lock in a RegistrySection.
void UndoRetain(StationMap& ioMap, const ImmutableString& inStationID, std::uint64_t inSerial)
    HESK_REQUIRES(sRegistryLock)
{
    StationMap::iterator record = ioMap.find(inStationID);
    if (record == ioMap.end() || record->second.mSerial != inSerial ||
        record->second.mRetainCount == 0) {
        return;
    }
    if (--record->second.mRetainCount == 0 && record->second.mDisposePending &&
        !IsHeld(record->second)) {
        EraseRecord(ioMap, record);
    }
}

// Insert-if-absent: an existing record is left exactly as it was. The caller
// holds the lock.
void InsertRecord(const ImmutableString& inStationID, StationFactory inFactory, Station* inStation)
    HESK_REQUIRES(sRegistryLock)
{
    StationMap* map = ReachStationMap();
    if (map != nullptr) {
        map->emplace(inStationID,
                     StationRecord{inStationID, inFactory, inStation, 0, false, sNextSerial++});
    }
}

// RetainStation, and with inForUse a use of the station begun under the lock;
// inLabel names the caller's section.
Station* Retain(const ImmutableString& inStationID, bool inForUse, const char* inLabel)
{
    bool misnamed = false;
    Station* station = nullptr;
    {
        RegistrySection section(inLabel);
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
        station = record->second.mStation;
        if (station == nullptr) {
            // A retain that yields no station is undone: its caller has nothing
            // to release, so a count left raised would keep every later
            // disposal pending for ever.
            const ImmutableString stationID = record->second.mStationID;
            const std::uint64_t serial = record->second.mSerial;
            try {
                station = CreateStation(*map, record, misnamed);
            } catch (...) {
                UndoRetain(*map, stationID, serial);
                throw;
            }
            if (station == nullptr) {
                UndoRetain(*map, stationID, serial);
            }
        }
        if (station != nullptr && inForUse) {
            StationLifetime::BeginUse(*station);
        }
    }
    if (misnamed) {
        ReportMisnamedStation("Vorn::StationRegistry::RetainStation", __LINE__);
    }
    return station;
}

}  // namespace

Station* CreateDefaultStation(const ImmutableString& inStationID)
{
    return new Station(inStationID);
}

void RegisterStation(const ImmutableString& inStationID, StationFactory inFactory)
{
    RegistrySection section("StationRegistry::RegisterStation");
    InsertRecord(inStationID, inFactory != nullptr ? inFactory : &CreateDefaultStation, nullptr);
}

void RegisterStation(Station* inStation)
{
    if (inStation == nullptr) {
        return;
    }
    RegistrySection section("StationRegistry::RegisterStation");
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
    bool misnamed = false;
    Station* station = nullptr;
    {
        RegistrySection section("StationRegistry::FindStation");
        StationMap* map = ReachStationMap();
        if (map == nullptr) {
            return nullptr;
        }
        StationMap::iterator record = map->find(inStationID);
        if (record == map->end()) {
            return nullptr;
        }
        station = record->second.mStation;
        if (station == nullptr) {
            station = CreateStation(*map, record, misnamed);
        }
    }
    if (misnamed) {
        ReportMisnamedStation("Vorn::StationRegistry::FindStation", __LINE__);
    }
    return station;
}

Station* RetainStation(const ImmutableString& inStationID)
{
    return Retain(inStationID, false, "StationRegistry::RetainStation");
}

void ReleaseStation(const ImmutableString& inStationID)
{
    RegistrySection section("StationRegistry::ReleaseStation");
    StationMap* map = ReachStationMap();
    if (map == nullptr) {
        return;
    }
    StationMap::iterator record = map->find(inStationID);
    if (record == map->end() || record->second.mStation == nullptr) {
        return;
    }
    --record->second.mRetainCount;
    if (record->second.mRetainCount == 0 && record->second.mDisposePending &&
        !IsHeld(record->second)) {
        EraseRecord(*map, record);
        if (OnMainThread()) {
            DoomUnusedRetired();
        }
    }
}

void DisposeStation(const ImmutableString& inStationID)
{
    RegistrySection section(nullptr);
    StationMap* map = ReachStationMap();
    if (map == nullptr) {
        return;
    }
    StationMap::iterator record = map->find(inStationID);
    if (record == map->end()) {
        return;
    }
    if (DeferDisposal(record->second)) {
        return;
    }
    // Stations are destroyed only on the main thread: their listeners and the
    // broadcasters they listen to belong to it. Off the main thread the
    // station waits among the retired ones.
    EraseRecord(*map, record);
    if (OnMainThread()) {
        DoomUnusedRetired();
    }
}

std::size_t UnregisterFactory(StationFactory inFactory)
{
    if (inFactory == nullptr) {
        return 0;
    }
    RegistrySection section("StationRegistry::UnregisterFactory");
    StationMap* map = ReachStationMap();
    if (map == nullptr) {
        return 0;
    }
    std::size_t survivors = 0;
    for (StationMap::iterator record = map->begin(); record != map->end();) {
        StationMap::iterator next = std::next(record);
        if (record->second.mFactory == inFactory) {
            if (DeferDisposal(record->second)) {
                ++survivors;
            } else {
                EraseRecord(*map, record);
            }
        }
        record = next;
    }
    if (OnMainThread()) {
        DoomUnusedRetired();
    }
    // Stations still waiting, and those whose destructors may still be running
    // on the main thread: until those return, code of the factory's module
    // runs. This section's own doomed stations are destroyed before it
    // returns; an outer section's only after.
    if (sRetired != nullptr) {
        survivors += CountOf(*sRetired, inFactory);
    }
    if (sDying != nullptr) {
        survivors += CountOf(*sDying, inFactory);
    }
    if (!section.IsOutermost()) {
        survivors += RegistrySection::Outermost().DoomedOf(inFactory);
    }
    return survivors;
}

void Terminate()
{
    Internal::GivenUpStations stations;
    Internal::TakeAllStations(stations);
}

namespace Internal {

Station* RetainForUse(const ImmutableString& inStationID)
{
    return Retain(inStationID, true, "StationRegistry::RetainForUse");
}

void ReleaseForUse(const ImmutableString& inStationID, Station* inStation) noexcept
{
    RegistrySection section("StationRegistry::ReleaseStation");
    StationMap* map = ReachStationMap();
    if (map != nullptr) {
        StationMap::iterator record = map->find(inStationID);
        if (record != map->end() && record->second.mStation == inStation &&
            --record->second.mRetainCount == 0 && record->second.mDisposePending &&
            !IsHeld(record->second)) {
            // Still in use by this caller: it waits for the use's end below.
            EraseRecord(*map, record);
        }
    }
    if (StationLifetime::EndUse(*inStation)) {
        if (OnMainThread()) {
            DoomUnusedRetired();
        } else {
            RegistrySection::Outermost().HandToMainThread();
        }
    }
}

void UseRetired(const ImmutableString& inStationID, RetiredInUse& ioStations)
{
    hesk::threads::ScopedLock lock(sRegistryLock, "StationRegistry::UseRetired");
    if (sRetired == nullptr) {
        return;
    }
    const auto matches = [&inStationID](const RetiredStation& inRetired) {
        return StationLifetime::StationID(*inRetired.mStation) == inStationID;
    };
    // Room first: a use once begun is never left without its station listed.
    ioStations.reserve(ioStations.size() + static_cast<std::size_t>(std::count_if(
                                               sRetired->begin(), sRetired->end(), matches)));
    for (const RetiredStation& retired : *sRetired) {
        if (matches(retired)) {
            ioStations.push_back(retired.mStation);
            StationLifetime::BeginUse(*retired.mStation);
        }
    }
}

void EndRetiredUses(const RetiredInUse& inStations) noexcept
{
    bool last = false;
    for (Station* station : inStations) {
        last = StationLifetime::EndUse(*station) || last;
    }
    if (last) {
        HeldStationReleased();
    }
}

StationHold HoldForUse(const ImmutableString& inStationID)
{
    {
        // A plain hold of the lock: nothing on this road makes or destroys a
        // station, so it needs none of RegistrySection's bookkeeping.
        hesk::threads::ScopedLock lock(sRegistryLock, "StationRegistry::HoldForUse");
        StationMap* map = ReachStationMap();
        if (map == nullptr) {
            return StationHold{nullptr, false};
        }
        StationMap::iterator record = map->find(inStationID);
        if (record == map->end()) {
            return StationHold{nullptr, false};
        }
        Station* const station = record->second.mStation;
        if (station != nullptr &&
            StationLifetime::TryBeginHold(*station, record->second.mDisposePending)) {
            return StationHold{station, false};
        }
    }
    // The station is made first (its factory runs under the lock and may
    // call back), or has as many holds as it can count: a retain and a use.
    return StationHold{Retain(inStationID, true, "StationRegistry::HoldForUse2"), true};
}

void EndHeldUse(Station& ioStation) noexcept
{
    RegistrySection section("StationRegistry::ReleaseStation");
    bool last = false;
    if (StationLifetime::EndHoldLocked(ioStation, last)) {
        StationMap* map = ReachStationMap();
        if (map != nullptr) {
            StationMap::iterator record = map->find(StationLifetime::StationID(ioStation));
            if (record != map->end() && record->second.mStation == &ioStation &&
                record->second.mRetainCount == 0 && record->second.mDisposePending) {
                // No use is left either (the caller's action has returned),
                // unless a broadcast or relay is still in progress, which
                // then sees to it at its end.
                EraseRecord(*map, record);
                last = false;
                if (OnMainThread()) {
                    DoomUnusedRetired();
                }
            }
        }
    }
    if (last) {
        if (OnMainThread()) {
            DoomUnusedRetired();
        } else {
            RegistrySection::Outermost().HandToMainThread();
        }
    }
}

void HeldStationReleased() noexcept
{
    RegistrySection section("StationRegistry::ReleaseStation");
    if (OnMainThread()) {
        DoomUnusedRetired();
    } else {
        RegistrySection::Outermost().HandToMainThread();
    }
}

void RetiredStationUnused(Station& ioStation) noexcept
{
    if (OnMainThread() && typeid(ioStation) == typeid(Station)) {
        RegistrySection section("StationRegistry::ReleaseStation");
        DoomUnusedRetired();
        return;
    }
    if (OnMainThread() && DeliveryFrames::DeferToDeliveryEnd(nullptr)) {
        return;
    }
    // Off the main thread, or with no delivery around the station's call: the
    // call queued on the main thread destroys it.
    RegistrySection section("StationRegistry::ReleaseStation");
    RegistrySection::Outermost().HandToMainThread();
}

void RetiredStationsOutlivedDeliveries() noexcept
{
    QueueFlushOnMainThread();
}

void DestroyRetiredAtDeliveryEnd() noexcept
{
    RegistrySection section("StationRegistry::FlushRetired");
    DoomUnusedRetired();
}

void LibraryStarted()
{
    // A flush queued on the adaptor of an earlier start was dropped with it.
    sFlushQueued.store(false, std::memory_order_release);
    RegistrySection section("StationRegistry::LibraryStarted");
    if (OnMainThread()) {
        DoomUnusedRetired();
    }
}

void GivenUpStations::Destroy() noexcept
{
    RetiredStations doomed;
    doomed.swap(mDoomed);
    const bool handToMainThread = mHandToMainThread;
    mHandToMainThread = false;
    // Each destructor may call the registry again, on a section of its own.
    for (const RetiredStation& station : doomed) {
        delete station.mStation;
    }
    if (!doomed.empty()) {
        ForgetDying(doomed);
    }
    if (handToMainThread) {
        QueueFlushOnMainThread();
    }
}

void TakeAllStations(GivenUpStations& outStations)
{
    StationMap stations;
    RegistrySection section("StationRegistry::Terminate");
    // Also on a failure on the way, nothing is destroyed here.
    struct HandOver {
        RegistrySection& mSection;
        GivenUpStations& mStations;
        ~HandOver() { mSection.HandOver(mStations); }
    } handOver{section, outStations};
    StationMap* map = ReachStationMap();
    if (map == nullptr) {
        return;
    }
    stations.swap(*map);
    // In key order; the map is already empty, so none of these can be found
    // again. Those not in use are destroyed by outStations (on the main
    // thread); retains are not consulted.
    for (auto& entry : stations) {
        Discard(entry.second.mStation, entry.second.mFactory);
    }
}

void LookAtRecords(const std::function<void(const std::vector<RecordView>&)>& inLook)
{
    std::vector<RecordView> records;
    RegistrySection section("StationRegistry::LookAtRecords");
    if (StationMap* map = ReachStationMap()) {
        for (const auto& entry : *map) {
            const StationRecord& record = entry.second;
            records.push_back(RecordView{record.mStationID, record.mStation, record.mRetainCount,
                                         record.mDisposePending});
        }
    }
    inLook(records);
}

}  // namespace Internal

}  // namespace StationRegistry
}  // namespace Vorn
