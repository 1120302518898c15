// StationLifetime.h: how the library keeps a station alive while it uses it,
// and how the registry lets go of one.
//
// A station's use state counts the library's uses in progress (a broadcast on
// the station, a relay through it, a StationUtils action) and says whether
// the registry has retired it (given it up: it has left the station map and
// waits to be destroyed). Exactly one party sees the state reach "retired and
// unused": the registry when it retires an unused station, or the use that
// ends last. That party has the station destroyed, on the main thread and with
// no lock of the library held: at once where it can, otherwise at the next
// point where the main thread can (see StationRegistry.cpp).
//
// Uses that keep a station from being destroyed are taken on the main thread
// (where the registry destroys stations) or under the registry lock (where it
// decides to); a use may end on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "VornMessaging/Station.h"
#include "VornMessaging/StationRegistry.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

namespace StationRegistry {
namespace Internal {

// StationRegistry::RetainStation that also begins a use of the station, under
// the registry lock, so that no Terminate can destroy it before the matching
// ReleaseForUse. Null (nothing counted) as RetainStation.
Station* RetainForUse(const hesk::utility::ImmutableString& inStationID);

// Gives back the retain and the use that RetainForUse took. The retain is
// released under the identifier it was made with, and only while the record
// still holds inStation (a Terminate in between leaves nothing to release).
void ReleaseForUse(const hesk::utility::ImmutableString& inStationID, Station* inStation) noexcept;

// What HoldForUse took: a hold (mRetained false), given back by
// StationLifetime::TryEndHold or EndHeldUse, or, where no hold could be
// taken (the station not made yet, or too many holds at once), a retain and
// a use as RetainForUse takes them, given back by ReleaseForUse.
struct StationHold {
    Station* mStation;
    bool mRetained;
};

// One registry section that finds the station and holds it for the length of
// one action. A hold counts as a retain for every registry decision (a
// disposal asked for meanwhile is only marked pending, and the station stays
// registered and findable) and as a use for the station's destruction, but
// it lives in the station's use state, so that giving it back needs no lock
// unless a disposal is pending. Null, and nothing held, as RetainStation.
StationHold HoldForUse(const hesk::utility::ImmutableString& inStationID);

// Gives back a hold that TryEndHold could not: under the registry lock, and a
// pending disposal whose last claim this was takes effect.
void EndHeldUse(Station& ioStation) noexcept;

// The last hold of a retired station has been given back without the lock:
// the station is destroyed now on the main thread, or handed to it.
void HeldStationReleased() noexcept;

// The last use of a retired station has ended inside the station's own call
// (its broadcast or relay). A plain Station is destroyed now, on the main
// thread. A derived station's override (DispatchMessage, BroadcastMessage) may
// still run after the base has returned, so it is destroyed once that call has
// returned: when the delivery around it ends, or in a call queued on the main
// thread. Off the main thread, the station is handed to the main thread.
void RetiredStationUnused(Station& ioStation) noexcept;

// Retired stations waited for the end of a delivery that a failure cut short,
// with no delivery around it: a call queued on the main thread looks at them.
void RetiredStationsOutlivedDeliveries() noexcept;

// A delivery that retired stations waited for has ended: destroys those that
// no use and no delivery holds any more. Main thread only.
void DestroyRetiredAtDeliveryEnd() noexcept;

// The retired stations registered under one identifier that a removal by
// that identifier has to reach: they have left the station map but are not
// destroyed yet, and may still be delivering to the listener removed.
using RetiredInUse = boost::container::small_vector<Station*, 2>;

// Under the registry lock, begins a use of every retired station whose
// identifier is inStationID (none is destroyed before EndRetiredUses) and
// appends it to ioStations, oldest first.
void UseRetired(const hesk::utility::ImmutableString& inStationID, RetiredInUse& ioStations);

// Ends the uses that UseRetired began; a station whose last use this was is
// destroyed now on the main thread, or handed to it.
void EndRetiredUses(const RetiredInUse& inStations) noexcept;

// Called when the library starts, on the new main thread, with no lock of the
// library held: destroys what waits for the main thread and was not in use.
void LibraryStarted();

// A station that the registry has given up, with the factory that made it,
// which UnregisterFactory counts until the station's destructor has returned.
struct RetiredStation {
    Station* mStation;
    StationFactory mFactory;
};
using RetiredStations = std::vector<RetiredStation>;

// Stations that the registry has given up, whose destruction (host code) the
// caller puts off until it holds no lock of its own: Destroy, or failing that
// the destructor, destroys those that the calling thread may destroy now and
// hands the others to the main thread.
class GivenUpStations {
public:
    GivenUpStations() = default;
    ~GivenUpStations() { Destroy(); }
    GivenUpStations(const GivenUpStations&) = delete;
    GivenUpStations& operator=(const GivenUpStations&) = delete;

    void Destroy() noexcept;

private:
    friend class GivenUpStationsAccess;

    // Already on the registry's list of dying stations, which Destroy leaves.
    RetiredStations mDoomed;
    bool mHandToMainThread = false;
};

// StationRegistry::Terminate up to the destruction of the stations, which is
// left to outStations.
void TakeAllStations(GivenUpStations& outStations);

}  // namespace Internal
}  // namespace StationRegistry

namespace Internal {

// A station's use state is one word: whether the registry has retired it,
// whether a disposal of it is pending, the uses in progress and the holds in
// progress (see HoldForUse). Uses and holds both keep a retired station from
// being destroyed; only holds also keep it registered.
class StationLifetime {
public:
    static void BeginUse(Station& ioStation) noexcept
    {
        ioStation.mUseState.fetch_add(kOneUse, std::memory_order_relaxed);
    }

    // True when this was the last use of a retired station: the caller then
    // sees to its destruction.
    static bool EndUse(Station& ioStation) noexcept
    {
        const std::uint32_t before =
            ioStation.mUseState.fetch_sub(kOneUse, std::memory_order_acq_rel);
        return (before & ~kDisposePending) == (kOneUse | kRetired);
    }

    // Marks a station that has left the station map; true when no use or hold
    // was in progress (the caller then sees to its destruction). Under the
    // registry lock.
    static bool Retire(Station& ioStation) noexcept
    {
        return (ioStation.mUseState.fetch_or(kRetired, std::memory_order_acq_rel) &
                ~kDisposePending) == 0;
    }

    // Retired and no use or hold in progress. Under the registry lock, for a
    // retired station that the registry still owns.
    static bool IsUnused(const Station& inStation) noexcept
    {
        return (inStation.mUseState.load(std::memory_order_acquire) & ~kDisposePending) == kRetired;
    }

    // Holds are taken only under the registry lock, so nothing else raises
    // the count between the test and the increment. False, and nothing
    // taken, when the count is full. inDisposePending: the record's disposal
    // is pending, so the hold must be given back under the lock.
    static bool TryBeginHold(Station& ioStation, bool inDisposePending) noexcept
    {
        const std::uint32_t now = ioStation.mUseState.load(std::memory_order_relaxed);
        if (now >= kHoldLimit) {
            return false;
        }
        if (inDisposePending) {
            ioStation.mUseState.fetch_or(kDisposePending, std::memory_order_relaxed);
        }
        ioStation.mUseState.fetch_add(kOneHold, std::memory_order_relaxed);
        return true;
    }

    // Gives a hold back without the lock, unless a disposal is pending (false:
    // the caller gives it back under the lock, EndHeldLocked). outLast is set
    // when this was the last claim on a retired station.
    static bool TryEndHold(Station& ioStation, bool& outLast) noexcept
    {
        std::uint32_t now = ioStation.mUseState.load(std::memory_order_relaxed);
        do {
            if ((now & kDisposePending) != 0) {
                return false;
            }
        } while (!ioStation.mUseState.compare_exchange_weak(
            now, now - kOneHold, std::memory_order_acq_rel, std::memory_order_relaxed));
        outLast = now - kOneHold == kRetired;
        return true;
    }

    // Under the registry lock: gives a hold back; true when no hold is left.
    // outLast as TryEndHold.
    static bool EndHoldLocked(Station& ioStation, bool& outLast) noexcept
    {
        const std::uint32_t after =
            ioStation.mUseState.fetch_sub(kOneHold, std::memory_order_acq_rel) - kOneHold;
        outLast = (after & ~kDisposePending) == kRetired;
        return after < kOneHold;
    }

    // Under the registry lock, where a disposal is asked for or becomes
    // pending: from now on holds are given back under the lock. True when a
    // hold is in progress, which then keeps the disposal pending. The mark is
    // never taken off: a station that has been disposed of once is not
    // registered again (a new one is made), so it costs at most the lock.
    static bool HoldDisposal(Station& ioStation) noexcept
    {
        return ioStation.mUseState.fetch_or(kDisposePending, std::memory_order_acq_rel) >= kOneHold;
    }

    // Under the registry lock: a hold is in progress.
    static bool IsHeld(const Station& inStation) noexcept
    {
        return inStation.mUseState.load(std::memory_order_acquire) >= kOneHold;
    }

    static const hesk::utility::ImmutableString& StationID(const Station& inStation) noexcept
    {
        return inStation.mStationID;
    }

private:
    static constexpr std::uint32_t kRetired = 1;
    static constexpr std::uint32_t kDisposePending = 2;
    // Uses in bits 2 to 21: they are nested broadcasts and relays, bounded by
    // the main thread's stack, and the library's own StationUtils retains.
    static constexpr std::uint32_t kOneUse = 4;
    // Holds in bits 22 to 31: concurrent StationUtils actions on one station;
    // beyond the limit they fall back to a retain.
    static constexpr std::uint32_t kOneHold = std::uint32_t{1} << 22;
    static constexpr std::uint32_t kHoldLimit = std::uint32_t{1023} << 22;
};

// A use of a station for the length of a scope, inside the station's own
// call. A retired plain Station whose last use this was is destroyed at the
// end of the scope, so nothing may touch the station after it; a derived
// station only once its call has returned.
class ScopedStationUse {
public:
    explicit ScopedStationUse(Station& ioStation) noexcept : mStation(ioStation)
    {
        StationLifetime::BeginUse(mStation);
    }
    ~ScopedStationUse()
    {
        if (StationLifetime::EndUse(mStation)) {
            StationRegistry::Internal::RetiredStationUnused(mStation);
        }
    }
    ScopedStationUse(const ScopedStationUse&) = delete;
    ScopedStationUse& operator=(const ScopedStationUse&) = delete;

private:
    Station& mStation;
};

}  // namespace Internal
}  // namespace Vorn
