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

#include "VornMessaging/Station.h"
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

// The last use of a retired station has ended: the registry destroys it (on
// the main thread) or hands it to the main thread.
void RetiredStationUnused() noexcept;

// Called when the library starts, on the new main thread: destroys what waits
// for the main thread and was not in use.
void LibraryStarted();

}  // namespace Internal
}  // namespace StationRegistry

namespace Internal {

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
        return ioStation.mUseState.fetch_sub(kOneUse, std::memory_order_acq_rel) ==
               (kOneUse | kRetired);
    }

    // Marks a station that has left the station map; true when no use was in
    // progress (the caller then sees to its destruction). Under the registry
    // lock.
    static bool Retire(Station& ioStation) noexcept
    {
        return ioStation.mUseState.fetch_or(kRetired, std::memory_order_acq_rel) == 0;
    }

    // Retired and no use in progress. Under the registry lock, for a retired
    // station that the registry still owns.
    static bool IsUnused(const Station& inStation) noexcept
    {
        return inStation.mUseState.load(std::memory_order_acquire) == kRetired;
    }

private:
    static constexpr std::uint32_t kRetired = 1;
    static constexpr std::uint32_t kOneUse = 2;
};

// A use of a station for the length of a scope. The end of the scope may
// destroy the station (a retired one whose last use this was, on the main
// thread): nothing may touch the station after it.
class ScopedStationUse {
public:
    explicit ScopedStationUse(Station& ioStation) noexcept : mStation(ioStation)
    {
        StationLifetime::BeginUse(mStation);
    }
    ~ScopedStationUse()
    {
        if (StationLifetime::EndUse(mStation)) {
            StationRegistry::Internal::RetiredStationUnused();
        }
    }
    ScopedStationUse(const ScopedStationUse&) = delete;
    ScopedStationUse& operator=(const ScopedStationUse&) = delete;

private:
    Station& mStation;
};

}  // namespace Internal
}  // namespace Vorn
