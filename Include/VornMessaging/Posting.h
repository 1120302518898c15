// VornMessaging/Posting.h: messages for a station from any thread, by name
// rather than by StationUtils::PostMessageToUIThread's last argument.
//
//   BroadcastOrPost(station, message)   delivers now on the main thread,
//                                       posts from any other.
//   Post(station, message)              always posts, on the main thread too.
//
// A post queues a copy of the message for the main thread; the caller's
// message is not referenced after the call. The copy is delivered to the
// station registered under the identifier when the main thread runs its queue
// (its event loop, or StationUtils::FlushPostedMessagesOnUIThread), after the
// calls queued before it. While the library is stopped a post is dropped
// without a report (counted in Diagnostics::Counters::mPostedWhileStopped).
//
// Threads: any thread.
#pragma once

#include "VornMessaging/StationId.h"
#include "VornMessaging/StationUtils.h"

namespace Vorn {

class Message;

// On the main thread a broadcast: delivered before the call returns, with
// the station's listeners on this thread's stack. Elsewhere a post.
inline void BroadcastOrPost(const StationIdentifier& inStationID, const Message& inMessage)
{
    StationUtils::PostMessageToUIThread(inStationID, inMessage, false);
}

// Queued in every case: on the main thread, for a delivery that must not run
// inside the caller (a listener that is being called, a lock the caller holds).
inline void Post(const StationIdentifier& inStationID, const Message& inMessage)
{
    StationUtils::PostMessageToUIThread(inStationID, inMessage, true);
}

}  // namespace Vorn
