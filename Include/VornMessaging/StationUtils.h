// VornMessaging/StationUtils.h: working with stations by identifier.
//
// Each function that acts on a station retains it in the registry for exactly
// the length of the action, so that a disposal asked for meanwhile cannot
// destroy it under the action; the disposal then takes effect at the end of
// the action. Not even StationRegistry::Terminate destroys the station before
// the action has ended. For an identifier that is not registered every function does
// nothing (apart from its argument checks) and registers nothing.
//
// Threads: any thread. BroadcastMessage delivers only on the main thread;
// other threads use PostMessageToUIThread.
#pragma once

#include <boost/weak_ptr.hpp>

#include "VornMessaging/Export.h"
#include "VornMessaging/SafeListener.h"
#include "hesk/utility/ImmutableString.h"

namespace Vorn {

class Listener;
class Message;

namespace StationUtils {

using hesk::utility::ImmutableString;

VORN_MESSAGING_API void AddListener(const ImmutableString& inStationID,
                                    const boost::weak_ptr<Listener>& inListener);
VORN_MESSAGING_API void AddListener(const ImmutableString& inStationID, Listener* inListener);
VORN_MESSAGING_API void AddListener(const ImmutableString& inStationID,
                                    InterfaceRef<ISafeListener, ISafeListener> inListener);

// The removals take the listener out of the station registered under
// inStationID and also out of every station that was registered under it,
// has been disposed of and is not destroyed yet (one still broadcasting or
// relaying on the main thread). On a thread other than the main thread each
// returns only once no delivery to the listener through those stations is in
// progress, so the listener may be destroyed then; on the main thread it
// never waits.
// Precondition: inListener.lock() != NULL (reported; the removal goes on).
VORN_MESSAGING_API void RemoveListener(const ImmutableString& inStationID,
                                       const boost::weak_ptr<Listener>& inListener);
// Also takes the station out of the listener's back-list.
// Precondition: inListener != NULL (reported; the broadcaster's check follows).
VORN_MESSAGING_API void RemoveListener(const ImmutableString& inStationID, Listener* inListener);
// Precondition: inListener != NULL (reported; the removal goes on).
VORN_MESSAGING_API void RemoveListener(const ImmutableString& inStationID,
                                       InterfaceRef<ISafeListener, ISafeListener> inListener);

// Delivers synchronously, on the calling thread (so only on the main thread).
VORN_MESSAGING_API void BroadcastMessage(const ImmutableString& inStationID,
                                         const Message& inMessage);

// False when the identifier is not registered.
VORN_MESSAGING_API bool HasListeners(const ImmutableString& inStationID);

VORN_MESSAGING_API void StartBroadcasting(const ImmutableString& inStationID);
VORN_MESSAGING_API void StopBroadcasting(const ImmutableString& inStationID);

// Keep a station alive (and its disposal pending) across several calls; each
// ReleaseStation must match an earlier RetainStation of the same identifier.
VORN_MESSAGING_API void RetainStation(const ImmutableString& inStationID);
VORN_MESSAGING_API void ReleaseStation(const ImmutableString& inStationID);

// Removes inListener from one station and adds it to the other (as its newest
// listener, also when both name the same station).
// Preconditions: !inFromStationID.empty(), !inToStationID.empty() (reported;
// the move goes on), inListener != NULL (reported; nothing is moved).
VORN_MESSAGING_API void SwitchStation(const ImmutableString& inFromStationID,
                                      const ImmutableString& inToStationID, Listener* inListener);

// On the main thread with inAlwaysPost false: broadcasts at once. Otherwise
// queues a copy of the message for delivery on the main thread; the caller's
// message is not referenced after the call. Dropped without a report while the
// library is not initialized. Threads: any thread.
VORN_MESSAGING_API void PostMessageToUIThread(const ImmutableString& inStationID,
                                              const Message& inMessage, bool inAlwaysPost);

// Runs everything queued for the main thread so far. Threads: the main thread.
VORN_MESSAGING_API void FlushPostedMessagesOnUIThread();

}  // namespace StationUtils
}  // namespace Vorn
