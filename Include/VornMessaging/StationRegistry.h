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
// Destruction: the registry destroys a station only on the main thread, never
// while the library uses it (a broadcast on it, a relay through it, a
// StationUtils action), and never with its own or a broadcaster's lock held.
// A station that the registry gives up (the last ReleaseStation of a pending
// disposal, DisposeStation, Terminate) leaves the registry at once; when it is
// in use, or the call is made on another thread, it is destroyed on the main
// thread when its last use ends, at the next DisposeStation, ReleaseStation or
// UnregisterFactory there that gives up a station, in a call queued on the
// main thread while the library runs, at the next start of the library, or at
// process exit.
//
// Threads: every function may be called on any thread; one recursive lock
// serialises them. Station destructors run after it has been released, and
// may call anything of the library.
//
// Factories run under the registry's lock (and no other lock of the library),
// on the thread whose lookup creates the station: a StationUtils action, a
// FindStation or RetainStation, a posted message delivered by the queue. They
// may call back into the registry and the rest of the library on that
// thread. Another thread that calls a registry function or a StationUtils
// action meanwhile waits until the factory has returned, so a factory must
// not wait for such a thread (join it, wait for its result, or wait for a
// message that it posts).
//
// Process exit: the registry's map is destroyed at exit (the stations still
// registered are not destroyed; those waiting for the main thread are, unless
// a use of them is still in progress). A call that reaches it after that
// writes one line to standard error and works on an empty registry: nothing is
// found and nothing is kept. Where another thread holds the registry's lock at
// exit, none of this is done and the objects are left as they are.
//
// Unloading a module: code of the module must not be reached once it is
// unloaded. Before that, on the main thread and outside any delivery:
//   1. stop (join) the module's threads that use the library;
//   2. remove or destroy its listeners, and release every retain it holds;
//   3. dispose of each station it registered with RegisterStation(Station*),
//      and call UnregisterFactory for each factory it registered, until it
//      returns 0 (a station that is retained or in use outlives the call);
//   4. run what it posted: StationUtils::FlushPostedMessagesOnUIThread runs
//      every queued message and call, the module's among them.
// Identifiers that the module made with ImmutableString::CreateStatic refer to
// its own literals: make those that outlive it with CreateDynamic instead.
//
// The registry's lock comes after the lifecycle lock and before every other
// lock of the library (the user's guide, "Threading rules", has the order).
#pragma once

#include <cstddef>

#include "VornMessaging/Export.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

class Station;

// Returns a new station, allocated with new, whose identifier equals
// inStationID; the registry takes ownership of it. A station with another
// identifier is a failure of the factory: it is reported ("Vorn::StationRegistry::
// FindStation" or "...::RetainStation"), destroyed and not stored, and the
// lookup returns null.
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

// As FindStation, and raises the retain count. Null, and nothing counted, when
// not registered or when the factory returns null, throws or fails.
VORN_MESSAGING_API Station* RetainStation(const hesk::utility::ImmutableString& inStationID);

// Lowers the retain count; when it reaches zero while a disposal is pending,
// forgets the station and destroys it (see Destruction above).
// Precondition (unchecked): an earlier RetainStation of the same identifier.
VORN_MESSAGING_API void ReleaseStation(const hesk::utility::ImmutableString& inStationID);

// Forgets and destroys the station: before it returns, on the main thread, when
// nobody retains it and it is not in use; otherwise as Destruction above says
// (a retained station keeps working until its last ReleaseStation).
VORN_MESSAGING_API void DisposeStation(const hesk::utility::ImmutableString& inStationID);

// Disposes of every station registered with inFactory, as DisposeStation does,
// and forgets those identifiers: the factory is not called again. For a module
// that registered the factory and is to be unloaded. Returns how many of its
// stations outlive the call (retained, in use, handed to the main thread, or
// inside its destructor on the main thread now); 0 means none of them is
// left and no code of them runs. Null does nothing.
VORN_MESSAGING_API std::size_t UnregisterFactory(StationFactory inFactory);

// Empties the registry and destroys every station that had been created,
// whatever its retain count; a station in use is destroyed when its last use
// ends (see Destruction above). The registry stays usable.
VORN_MESSAGING_API void Terminate();

}  // namespace StationRegistry
}  // namespace Vorn
