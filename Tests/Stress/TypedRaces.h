// TypedRaces: the typed layer (Subscribe and the ends of a subscription)
// raced against the registry, for the stress driver and the fuzzer.
//
//   RunTypedRace          one race on the main thread, with a worker of its own.
//   RunWorkerSubscription one subscription made and ended on a worker thread.
//
// Each handler carries a probe that the end of its subscription checks: once
// a removal or disconnect made on a worker has returned, no delivery to that
// handler may still run, nor begin; an owner-tracked handler is never called
// once its owner has died. The race also asks UnregisterFactory on the worker
// and at rest, which must not answer 0 while a station of the factory lives.
#pragma once

#include <functional>
#include <random>
#include <string>

#include "VornMessaging/Subscription.h"
#include "hesk/utility/ImmutableString.h"

namespace VornStress {

struct TypedRaceHooks {
    // A number in [0, inBound), from the driver's choices (main thread only).
    std::function<unsigned(unsigned)> mBelow;
    // Reports a broken rule; any thread.
    std::function<void(const std::string&)> mFault;
    // Notes what the race does, for the trace of a failure; main thread only.
    std::function<void(const std::string&)> mTrace;
};

// On the main thread, outside any delivery, while the library runs: a station
// of its own, a subscription on it (by identifier or on the Station object,
// or a raw listener added by identifier) that a worker ends while the main
// thread broadcasts on the station, relays through it and broadcasts by its
// identifier; meanwhile the worker disposes of the station, registers the
// identifier again, lets the subscription's owner die and calls
// UnregisterFactory, and the handler may dispose of its own station. A second
// subscription is ended on the main thread, inside its handler or between
// broadcasts.
void RunTypedRace(const TypedRaceHooks& inHooks);

// Subscribes a handler that calls inHeard, for the messages that the main
// thread broadcasts on the station.
using WorkerSubscribe = std::function<Vorn::Subscription(const hesk::utility::ImmutableString&,
                                                         std::function<void()> inHeard)>;

// On a worker thread: subscribes to inStationID (which the main thread
// broadcasts on) through inSubscribe, may move the subscription about, and
// ends it by disconnect, destruction or move assignment; the probe checks the
// end.
void RunWorkerSubscription(std::mt19937_64& ioEngine,
                           const hesk::utility::ImmutableString& inStationID,
                           const WorkerSubscribe& inSubscribe,
                           const std::function<void(const std::string&)>& inFault);

}  // namespace VornStress
