// FaultWorld: the state that one run of a fault walk starts from, and the
// checks that every run ends with.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace FaultTest {

using hesk::utility::ImmutableString;

// A station that counts the live instances of its class, so that a test sees
// when the registry destroys one.
class ObservedStation : public Vorn::Station {
public:
    explicit ObservedStation(const ImmutableString& inStationID);
    ~ObservedStation() override;
    static int Live();
};

Vorn::Station* CreateObservedStation(const ImmutableString& inStationID);

class ProbeMessage : public Vorn::MessageImpl<ProbeMessage> {
public:
    explicit ProbeMessage(int inValue) : mValue(inValue) {}
    int mValue;
};

// What a listener throws when a test makes it fail.
class ListenerFailure : public std::runtime_error {
public:
    ListenerFailure() : std::runtime_error("listener failed") {}
};

// The library running, with two stations of ObservedStation registered and
// not yet created. Terminated at the end of the run.
class FaultWorld {
public:
    FaultWorld();
    ~FaultWorld();
    FaultWorld(const FaultWorld&) = delete;
    FaultWorld& operator=(const FaultWorld&) = delete;

    static const ImmutableString& StationA();
    static const ImmutableString& StationB();
    // Registered with nobody; lookups of it take the registry's lock.
    static const ImmutableString& Unregistered();

    VornTest::DeliveryLog mLog;
};

// While it lives, a failure that leaves a guarded call is counted instead of
// being written to standard error.
class GuardedFailureCount {
public:
    explicit GuardedFailureCount(hesk::testing::GuardedFailurePolicy inPolicy =
                                     hesk::testing::GuardedFailurePolicy::kContainAndReport);
    ~GuardedFailureCount();
    GuardedFailureCount(const GuardedFailureCount&) = delete;
    GuardedFailureCount& operator=(const GuardedFailureCount&) = delete;

    int Contained() const;

private:
    hesk::testing::GuardedFailurePolicy mPreviousPolicy;
    void (*mPreviousHandler)(const char*);
};

// A worker thread takes inBroadcaster's lock (if given) and the registry's
// lock and comes back: neither is left held by this thread. A lock left held
// blocks the worker, and the test runs into its time limit.
void ExpectLocksFree(Vorn::Broadcaster* inBroadcaster);

// Each listener is registered by raw pointer on inStation exactly when its
// back-list says so, and a broadcast reaches it exactly once if it is, never
// if it is not. Returns how many are registered.
int ExpectConsistentRegistration(Vorn::Station& inStation,
                                 const std::vector<VornTest::RecordingListener*>& inListeners,
                                 VornTest::DeliveryLog& inLog);

// A normal round on inStationID: a new listener is added, hears one broadcast
// and one message posted from a worker thread after a flush, and is removed.
void ExpectKeepsWorking(const ImmutableString& inStationID);

// A worker thread removes every raw listener of inStation, front first, with
// no broadcast in progress: none of the removals may wait, so a broadcast
// position left behind by a failed broadcast shows as a hang.
void ExpectWorkerRemovalsDoNotWait(Vorn::Station& inStation,
                                   const std::vector<VornTest::RecordingListener*>& inListeners);

// Nobody retains inStationID: a main-thread DisposeStation destroys its
// station at once and the registry forgets it.
void ExpectDisposedAtOnce(const ImmutableString& inStationID);

// All of the above, in an order that leaves each check its state: locks, the
// registration of inListeners on inStationID's station, removals without
// waiting, a normal round, and the disposal.
void ExpectHealthy(const ImmutableString& inStationID,
                   const std::vector<VornTest::RecordingListener*>& inListeners,
                   VornTest::DeliveryLog& inLog);

}  // namespace FaultTest
