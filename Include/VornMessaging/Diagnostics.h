// VornMessaging/Diagnostics.h: what the library did, what it dropped and why.
//
//   Diagnostics::Counters          a snapshot of the process's counters and of
//                                  the main thread's queue.
//   Diagnostics::GetCounters       takes that snapshot.
//   Diagnostics::Problems          one line naming every kind of drop counted.
//   Diagnostics::WriteStationGraph the registry's stations as a Graphviz graph
//                                  (StationGraphOptions: what it leaves out
//                                  and what it calls each station).
//   Diagnostics::SetLogging        an opt-in log line for every drop and
//   Diagnostics::SetLogSink        listener failure, and where it goes.
//
// Many mistakes are silent by design: a broadcast on a worker thread, on a
// station whose broadcasting is stopped or on an identifier that nothing is
// registered under delivers nothing and reports nothing. The counters say how
// often each happened, and the log says where (station and message class).
//
// Cost: the counters are always on. On the delivery path they cost a plain
// store per broadcast and a few instructions per listener; the others are
// counted on paths that already drop work or allocate. The log costs nothing
// until it is switched on.
//
// Threads: every function may be called on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>

#include "VornMessaging/Export.h"

namespace Vorn {
namespace Diagnostics {

// Counts since the process started (they are not reset by Terminate), except
// for the queue lengths, which are those of the running library's queue.
struct Counters {
    // What happened.
    // Broadcasts that went ahead: on the main thread, with broadcasting on,
    // whether or not anyone listened. A relay through a station and a nested
    // broadcast count as broadcasts.
    std::uint64_t mBroadcasts = 0;
    // Listeners called by those broadcasts (a relaying station is one); a
    // raw-pointer listener that is not listening, or one that died before its
    // turn, is not called.
    std::uint64_t mDeliveries = 0;
    // Messages queued for a later delivery on the main thread
    // (StationUtils::PostMessageToUIThread on its posting path).
    std::uint64_t mMessagesPosted = 0;
    // Function objects queued by AsyncCallFromMainThread.
    std::uint64_t mCallsQueued = 0;

    // What was dropped, and why.
    // BroadcastMessage called on a thread other than the main thread.
    std::uint64_t mBroadcastsOffMainThread = 0;
    // BroadcastMessage on a broadcaster or station whose broadcasting is
    // stopped (StopBroadcasting), relays to such a station included.
    std::uint64_t mBroadcastsNotBroadcasting = 0;
    // StationUtils actions (AddListener, RemoveListener, BroadcastMessage,
    // StartBroadcasting, StopBroadcasting) on an identifier under which no
    // station is registered, or whose factory made none. A posted message
    // delivered to such an identifier counts here too (also one that the
    // final Terminate runs after the stations are gone). HasListeners, a
    // question, is not counted.
    std::uint64_t mStationNotRegistered = 0;
    // Posts and AsyncCallFromMainThread calls made while the library was
    // stopped.
    std::uint64_t mPostedWhileStopped = 0;
    // Queued calls and posted messages destroyed unrun when the library let
    // go of its queue (counted when the last copy of the adaptor goes): a
    // final Terminate on a thread that cannot run it (not the main thread),
    // the calls behind a queued call that threw in the final Terminate, and a
    // post that came into the queue after the final Terminate had run it.
    std::uint64_t mQueuedCallsDropped = 0;
    // Deliveries whose listener failed (threw) and whose failure the guarded
    // call contained; the broadcast went on with the next listener.
    std::uint64_t mListenerFailures = 0;

    // The main thread's queue: calls waiting now, and the most that waited at
    // once since the library was started. 0 while the library is stopped.
    std::size_t mQueueLength = 0;
    std::size_t mHighestQueueLength = 0;
};

// A snapshot; each counter is read on its own, so counts that other threads
// raise meanwhile may be caught at slightly different moments.
VORN_MESSAGING_API Counters GetCounters();

// One line that names every kind of drop counted so far, each with its count
// and its usual cause, for instance
//   VornMessaging dropped: 2 broadcasts off the main thread (BroadcastMessage
//   on another thread delivers nothing; post instead, with BroadcastOrPost)
// (on one line; kinds separated by "; "). Empty when nothing was dropped, so
// that a test or a shutdown path can check it with empty() and print it
// otherwise. The counts are those of the process, not reset by Terminate.
// Threads: any thread.
VORN_MESSAGING_API std::string Problems();
// The same line for the counts in inCounters (for instance the difference of
// two snapshots, taken with GetCounters, around one part of a program).
VORN_MESSAGING_API std::string Problems(const Counters& inCounters);

// How WriteStationGraph draws the stations.
struct StationGraphOptions {
    // Leaves out the stations that are registered but were never created (in
    // most hosts, most of the ten predefined ones). By default they are listed
    // together in one box, after the stations that exist.
    bool mLeaveOutUncreated = false;
    // Draws the relays downwards instead of to the right, and so the stations
    // that relay nothing side by side: for a wide, low space.
    bool mTopToBottom = false;
    // A name for a station, by its identifier's text, shown above the
    // identifier: what the station is for ("autosave timer" for an
    // IdleCountdownTimer's GetStationID()). Without one, a predefined station
    // is named by its constant (kStation_Idle) and a unique identifier
    // (StationRegistry::RegisterUniqueStation, which every IdleCountdownTimer
    // uses) "unique station".
    std::map<std::string, std::string> mNames;
};

// Writes the station registry's stations as a Graphviz "dot" digraph, left to
// right along the relays (or top to bottom): first one node per created station (its name, its
// identifier, its listeners and retains, and whether it is broadcasting or
// waiting to be disposed of), in the order of their identifiers' text, with
// an edge from a station to each registered station that listens to it (a
// relay); then, unless left out, one box that lists the identifiers that are
// registered but not created. Render it with, for instance,
// "dot -Tsvg -o stations.svg stations.dot".
// Threads: any thread. The snapshot is taken under the registry's lock and
// the stations' own locks, then written with no lock held: outStream may be
// any stream.
VORN_MESSAGING_API void WriteStationGraph(std::ostream& outStream,
                                          const StationGraphOptions& inOptions);
VORN_MESSAGING_API void WriteStationGraph(std::ostream& outStream);

// Switches the log of drops and failures on or off. It is off unless the
// environment variable VORN_MESSAGING_LOG is "1". The variable is read at the
// first use of the log in the process, also before the library has ever been
// started (a SetLogging call made before that first line then overrides it),
// and again each time the library starts (the outermost Messaging::Initialize;
// "0" switches the log off, and unset or any other value leaves it as
// SetLogging left it). Each line names what was dropped and why, then the
// message class and the station, for instance:
//   VornMessaging: broadcast dropped, not on the main thread: message class
//   Ping, station "vorn.app.status"
// (on one line).
VORN_MESSAGING_API void SetLogging(bool inEnabled);
VORN_MESSAGING_API bool IsLogging();

// Receives each log line, without a line end. The sink runs on the thread
// where the drop happened, possibly on several threads at once, with no lock
// of the library held; the line about queued calls destroyed unrun ("queued
// calls dropped, ...: 2 calls") is written where the last copy of the adaptor
// goes, mostly in the final Terminate. An exception that leaves the sink is
// swallowed. An empty sink restores the default, which writes each line to
// standard error.
using LogSink = std::function<void(const std::string& inLine)>;
VORN_MESSAGING_API void SetLogSink(LogSink inSink);

}  // namespace Diagnostics
}  // namespace Vorn
