/*
 * Gives each fault test a freshly started library with two registered stations, and afterwards
 * checks that a failed operation left nothing behind. The stations count themselves while they
 * live, so a leaked one shows when the world is destroyed. Contained failures are counted through
 * a handler that is in place only while its guard object lives. Both counts are shared by the
 * whole process, so worlds and guards must not overlap. The checks run from a probe of the locks
 * to the disposal of the station, which uses it up.
 */
#include "FaultWorld.h"

#include <thread>

#include <gtest/gtest.h>

#include "hesk/config/ErrorManager.h"

namespace FaultTest {

namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;

namespace {

std::atomic<int> sLiveObservedStations{0};
std::atomic<int> sContainedFailures{0};

// The handler receives only a text and no object to count in, so the count is kept outside any
// GuardedFailureCount.
void CountContainedFailure(const char*)
{
    ++sContainedFailures;
}

}  // namespace

ObservedStation::ObservedStation(const ImmutableString& inStationID) : Vorn::Station(inStationID)
{
    ++sLiveObservedStations;
}

ObservedStation::~ObservedStation()
{
    --sLiveObservedStations;
}

int ObservedStation::Live()
{
    return sLiveObservedStations.load();
}

// Passed to RegisterStation as the factory, so that stations A and B are counted. Stations made in
// another way do not appear in Live.
Vorn::Station* CreateObservedStation(const ImmutableString& inStationID)
{
    return new ObservedStation(inStationID);
}

FaultWorld::FaultWorld()
{
    Vorn::Messaging::Initialize();
    Registry::RegisterStation(StationA(), &CreateObservedStation);
    Registry::RegisterStation(StationB(), &CreateObservedStation);
}

FaultWorld::~FaultWorld()
{
    // Must come before the check: stations still registered are destroyed here, and only one that
    // something else keeps alive is left in the count.
    Vorn::Messaging::Terminate();
    EXPECT_EQ(ObservedStation::Live(), 0) << "a station outlived the library";
}

const ImmutableString& FaultWorld::StationA()
{
    // Built at the first call, so the identifier does not depend on the order in which files
    // initialise their globals.
    static const ImmutableString sStation = ImmutableString::CreateStatic("fault.a");
    return sStation;
}

const ImmutableString& FaultWorld::StationB()
{
    static const ImmutableString sStation = ImmutableString::CreateStatic("fault.b");
    return sStation;
}

const ImmutableString& FaultWorld::Unregistered()
{
    static const ImmutableString sStation = ImmutableString::CreateStatic("fault.unregistered");
    return sStation;
}

GuardedFailureCount::GuardedFailureCount(hesk::testing::GuardedFailurePolicy inPolicy)
    : mPreviousPolicy(hesk::testing::SetGuardedFailurePolicy(inPolicy)),
      mPreviousHandler(hesk::config::ErrorManager::SetFailureHandler(&CountContainedFailure))
{
    // The count is shared, so a second guard created while one lives would wipe the first one's
    // count.
    sContainedFailures.store(0);
}

GuardedFailureCount::~GuardedFailureCount()
{
    // Undone in the reverse order of the constructor, the handler first and then the policy.
    hesk::config::ErrorManager::SetFailureHandler(mPreviousHandler);
    hesk::testing::SetGuardedFailurePolicy(mPreviousPolicy);
}

int GuardedFailureCount::Contained() const
{
    return sContainedFailures.load();
}

void ExpectLocksFree(Vorn::Broadcaster* inBroadcaster)
{
    // The results do not matter, only that the calls return. A lock left held by the failed
    // operation would block the worker and hang the join. On the calling thread a recursive lock
    // would let it through unnoticed.
    std::thread worker([inBroadcaster] {
        if (inBroadcaster != nullptr) {
            inBroadcaster->HasListeners();
        }
        Registry::FindStation(FaultWorld::Unregistered());
    });
    worker.join();
}

int ExpectConsistentRegistration(Vorn::Station& inStation,
                                 const std::vector<VornTest::RecordingListener*>& inListeners,
                                 VornTest::DeliveryLog& inLog)
{
    int registered = 0;
    std::vector<bool> held;
    for (VornTest::RecordingListener* listener : inListeners) {
        const bool byStation = inStation.HasListener(listener);
        // Station and listener each keep a record of the registration, and a failure between the
        // two updates would leave them in disagreement.
        EXPECT_EQ(byStation, listener->HasBroadcaster(&inStation))
            << listener->Name() << " is half-registered";
        held.push_back(byStation);
        registered += byStation ? 1 : 0;
    }
    // Drops what the tested operation had logged, so callers must check those deliveries first.
    inLog.Clear();
    inStation.BroadcastMessage(ProbeMessage(0));
    std::vector<unsigned> heard(inListeners.size(), 0);
    for (const auto& delivery : inLog.Deliveries()) {
        for (std::size_t i = 0; i < inListeners.size(); ++i) {
            // Matched by name, so the listeners passed in need different names. Deliveries to
            // others, such as those behind a relay, are ignored.
            if (delivery.mListener == inListeners[i]->Name() &&
                delivery.mMessageID == ProbeMessage::GetClassMessageID()) {
                ++heard[i];
            }
        }
    }
    for (std::size_t i = 0; i < inListeners.size(); ++i) {
        // Ties the records to behaviour: a listener held by the station hears the probe exactly
        // once, one not held never.
        EXPECT_EQ(heard[i], held[i] ? 1u : 0u) << inListeners[i]->Name();
    }
    inLog.Clear();
    return registered;
}

void ExpectWorkerRemovalsDoNotWait(Vorn::Station& inStation,
                                   const std::vector<VornTest::RecordingListener*>& inListeners)
{
    std::thread worker([&inStation, &inListeners] {
        for (VornTest::RecordingListener* listener : inListeners) {
            // Called for each listener, registered or not. If the failed operation had left a
            // delivery marked as running, a removal waiting for it would not return and the join
            // would hang.
            inStation.RemoveListener(listener, true);
        }
    });
    worker.join();
    for (VornTest::RecordingListener* listener : inListeners) {
        EXPECT_FALSE(inStation.HasListener(listener)) << listener->Name();
        EXPECT_FALSE(listener->HasBroadcaster(&inStation)) << listener->Name();
    }
}

void ExpectKeepsWorking(const ImmutableString& inStationID)
{
    VornTest::DeliveryLog log;
    VornTest::RecordingListener fresh("fresh", log);
    Utils::AddListener(inStationID, &fresh);
    Utils::BroadcastMessage(inStationID, ProbeMessage(1));
    // Posted from a worker so that the message has to wait in the queue: the count stays at 1
    // after the join and reaches 2 only with the flush.
    std::thread poster(
        [&inStationID] { Utils::PostMessageToUIThread(inStationID, ProbeMessage(2), false); });
    poster.join();
    EXPECT_EQ(log.CountFor("fresh"), 1u) << "the posted message came before the flush";
    Utils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(log.CountFor("fresh"), 2u);
    // The listener is a local, so it must be off the station before the function returns.
    Utils::RemoveListener(inStationID, &fresh);
    EXPECT_FALSE(fresh.HasBroadcaster(Registry::FindStation(inStationID)));
}

void ExpectDisposedAtOnce(const ImmutableString& inStationID)
{
    ASSERT_NE(Registry::FindStation(inStationID), nullptr);
    const int live = ObservedStation::Live();
    Registry::DisposeStation(inStationID);
    // Disposal waits for the last release. A retain left over from the failed operation would keep
    // the station alive and the count unchanged, for example at 2 where 1 is expected.
    EXPECT_EQ(ObservedStation::Live(), live - 1) << "a retain is still raised on the station";
    EXPECT_EQ(Registry::FindStation(inStationID), nullptr);
}

void ExpectHealthy(const ImmutableString& inStationID,
                   const std::vector<VornTest::RecordingListener*>& inListeners,
                   VornTest::DeliveryLog& inLog)
{
    Vorn::Station* station = Registry::FindStation(inStationID);
    ASSERT_NE(station, nullptr);
    // The order matters. The locks are probed before the other checks need them on this thread,
    // and the disposal comes last because station points to nothing afterwards. Callers get back
    // neither the station nor the registrations of inListeners.
    ExpectLocksFree(station);
    ExpectConsistentRegistration(*station, inListeners, inLog);
    ExpectWorkerRemovalsDoNotWait(*station, inListeners);
    ExpectKeepsWorking(inStationID);
    ExpectDisposedAtOnce(inStationID);
}

}  // namespace FaultTest
