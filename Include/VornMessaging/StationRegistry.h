// VornMessaging/StationRegistry.h: the process-wide directory of stations.
//
// Maps station identifiers to stations, creates each station the first time it
// is needed, counts retains, and destroys stations when they are disposed of.
//
// Ownership: the registry owns every station registered in it. A pointer from
// FindStation carries no claim: it stays valid until the registry destroys the
// station. A pointer from RetainStation stays valid at least until the matching
// ReleaseStation, unless Terminate runs in between.
//
// Threads: every function may be called on any thread; one recursive lock
// serialises them. It is held while a factory creates a station and while
// ReleaseStation or a main-thread DisposeStation destroys one, so factories
// and station destructors may call back into the registry. Stations disposed
// of with DisposeStation are destroyed only on the main thread (a disposal on
// another thread defers the destruction to the next disposal on the main
// thread, or to process exit).
//
// Process exit: the registry's map is destroyed at exit (the stations still
// registered are not destroyed; those waiting for a main-thread disposal are).
// A call that reaches it after that writes one line to standard error and
// works on an empty registry: nothing is found and nothing is kept.
//
// Lock order: lifecycle lock, then the registry's lock, then broadcasters'
// locks.
#pragma once

#include "VornMessaging/Export.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

class Station;

// Returns a new station, allocated with new, whose identifier equals
// inStationID; the registry takes ownership of it.
using StationFactory = Station* (*)(const hesk::utility::ImmutableString& inStationID);

namespace StationRegistry {

// The default factory: a plain Station.
VORN_MESSAGING_API Station* CreateDefaultStation(const hesk::utility::ImmutableString& inStationID);

// Registers inStationID with inFactory (CreateDefaultStation when null); the
// station is created on first use. An identifier already registered keeps its
// first registration.
VORN_MESSAGING_API void RegisterStation(const hesk::utility::ImmutableString& inStationID,
                                        StationFactory inFactory);

// Registers a ready station under its own identifier; the registry then owns
// it. If the identifier is already registered nothing changes and the caller
// keeps inStation. Null is ignored.
VORN_MESSAGING_API void RegisterStation(Station* inStation);

// Registers a new unique identifier with the default factory and returns it.
VORN_MESSAGING_API hesk::utility::ImmutableString RegisterUniqueStation();

// A new identifier made from a fresh GUID's text; registers nothing.
VORN_MESSAGING_API hesk::utility::ImmutableString UniqueStationID();

// The station registered under inStationID, created first if needed; null when
// the identifier is not registered (or its factory returned null).
VORN_MESSAGING_API Station* FindStation(const hesk::utility::ImmutableString& inStationID);

// As FindStation, and raises the retain count (also when the factory returns
// null or throws). Null, and nothing counted, when not registered.
VORN_MESSAGING_API Station* RetainStation(const hesk::utility::ImmutableString& inStationID);

// Lowers the retain count; when it reaches zero while a disposal is pending,
// forgets and destroys the station, on the calling thread.
// Precondition (unchecked): an earlier RetainStation of the same identifier.
VORN_MESSAGING_API void ReleaseStation(const hesk::utility::ImmutableString& inStationID);

// Forgets and destroys the station: now, on the main thread, when nobody
// retains it; at the next main-thread disposal when called on another thread;
// at the last ReleaseStation while it is retained (it keeps working until then).
VORN_MESSAGING_API void DisposeStation(const hesk::utility::ImmutableString& inStationID);

// Empties the registry and destroys every station that had been created,
// whatever its retain count. The registry stays usable.
// Precondition (unchecked): no other thread uses the stations meanwhile.
VORN_MESSAGING_API void Terminate();

}  // namespace StationRegistry
}  // namespace Vorn
