/*
 * Drives the station registry through registration, lookup, retain, release, disposal, factory
 * removal and termination, and checks which stations come into being, when they die and on which
 * thread. Factories passed as function pointers make counted stations, whose constructor and
 * destructor report to a static census that the tests read back. The fixture empties that census
 * before a test and clears the registry after it, because census, registry and factory switches
 * all outlive a single test. Worker threads stand in for callers off the main thread; they are
 * joined before any result is read, so the expected order of events is fixed.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Stations/StationProbes.h"
#include "Support/HookRecorder.h"
#include "Support/MainThreadScope.h"
#include "VornMessaging.h"

namespace {

using hesk::utility::ImmutableString;
using StationTest::CountedStation;
using StationTest::CreateCountedStation;
using StationTest::StationCensus;
namespace Registry = Vorn::StationRegistry;

// The same texts are spelled out as literals in the census expectations further down, so a changed
// identifier must be changed there too.
const ImmutableString kX = ImmutableString::CreateStatic("test.registry.x");
const ImmutableString kY = ImmutableString::CreateStatic("test.registry.y");
const ImmutableString kZ = ImmutableString::CreateStatic("test.registry.z");

// The registry needs a main thread for its disposals; each test leaves the
// registry empty and the deferred list flushed.
class StationRegistryTest : public ::testing::Test {
protected:
    // The census is static, and the previous test's TearDown may itself have destroyed counted
    // stations after its last check, so clearing has to happen here rather than at the end.
    void SetUp() override { StationCensus::Reset(); }
    void TearDown() override
    {
        // Terminate does not touch stations waiting on the deferred list. Without this flush, one
        // left by a worker would be destroyed during a later test and show up in that test's
        // census.
        StationTest::FlushDeferredDisposals();
        Registry::Terminate();
    }

    // As a fixture member it is built before SetUp and destroyed after TearDown, so the flush in
    // TearDown still runs with a main thread in place.
    VornTest::MainThreadScope mMainThread;
};

// Factories are plain function pointers, so their switches are statics.
std::atomic<int> sFactoryCalls{0};
// While true, the two UntilAllowed factories fail, one by returning null and the other by
// throwing. Clearing it in mid-test lets the same registered record succeed later.
std::atomic<bool> sFactoryFails{false};

// Differs from CreateCountedStation in counting its calls, so a test can tell a factory that did
// not run from one whose station is already gone.
Vorn::Station* CreateOtherCountedStation(const ImmutableString& inStationID)
{
    ++sFactoryCalls;
    return new CountedStation(inStationID);
}

// The call is counted before the outcome is decided, so failed attempts show in sFactoryCalls as
// well.
Vorn::Station* CreateNullUntilAllowed(const ImmutableString& inStationID)
{
    ++sFactoryCalls;
    return sFactoryFails ? nullptr : new CountedStation(inStationID);
}

Vorn::Station* CreateThrowingUntilAllowed(const ImmutableString& inStationID)
{
    ++sFactoryCalls;
    if (sFactoryFails) {
        throw std::runtime_error("factory failed");
    }
    return new CountedStation(inStationID);
}

// Registers and creates a second station while the first is still being made, so the registry's
// records change in the middle of the outer lookup.
Vorn::Station* CreateStationThatRegistersAnother(const ImmutableString& inStationID)
{
    // Re-enters the registry on the same thread, under the registry's lock.
    Registry::RegisterStation(kZ, &CreateCountedStation);
    EXPECT_NE(Registry::FindStation(kZ), nullptr);
    return new CountedStation(inStationID);
}

// The disposal comes before the station exists, so it hits an uncreated record, which is erased at
// once. The factory then returns a station that has no record to go to.
Vorn::Station* CreateStationThatDisposesOfItself(const ImmutableString& inStationID)
{
    Registry::DisposeStation(inStationID);
    return new CountedStation(inStationID);
}

// Scoped guard for the static switches. The constructor gives a test that asserts on sFactoryCalls
// a count starting at zero; the destructor clears the failure flag even when an ASSERT leaves the
// test early.
class ResetFactorySwitches {
public:
    ResetFactorySwitches()
    {
        sFactoryCalls = 0;
        sFactoryFails = false;
    }
    ~ResetFactorySwitches() { sFactoryFails = false; }
};

// Comparing typeid demands the exact type, where a dynamic_cast would also accept a derived
// station. The last lookup uses a copy of the identifier to show that the key is compared by
// value, not by the address of the ImmutableString object.
TEST_F(StationRegistryTest, DefaultFactoryCreatesAPlainStationOnFirstFindAndOnlyThen)
{
    Registry::RegisterStation(kX, nullptr);

    Vorn::Station* station = Registry::FindStation(kX);
    ASSERT_NE(station, nullptr);
    EXPECT_EQ(typeid(*station), typeid(Vorn::Station));
    EXPECT_EQ(station->GetStationID(), kX);
    EXPECT_EQ(Registry::FindStation(kX), station);
    EXPECT_EQ(Registry::FindStation(ImmutableString(kX)), station);
}

// The retain comes first, so the one factory call is made by RetainStation, and FindStation must
// hand back that same station. The closing release balances the retain.
TEST_F(StationRegistryTest, CustomFactoryRunsOnceWithTheRegisteredIdentifier)
{
    ResetFactorySwitches switches;
    Registry::RegisterStation(kX, &CreateOtherCountedStation);
    EXPECT_EQ(sFactoryCalls, 0);

    Vorn::Station* retained = Registry::RetainStation(kX);
    Vorn::Station* found = Registry::FindStation(kX);

    EXPECT_EQ(sFactoryCalls, 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, retained);
    EXPECT_NE(dynamic_cast<CountedStation*>(found), nullptr);
    EXPECT_EQ(StationCensus::Created(), std::vector<std::string>{"test.registry.x"});
    Registry::ReleaseStation(kX);
}

// Release and disposal of an unknown identifier must pass without effect. The final lookup repeats
// the first one to show that none of the calls in between created a record as a side effect.
TEST_F(StationRegistryTest, UnregisteredIdentifierFindsNothingAndRegistersNothing)
{
    EXPECT_EQ(Registry::RetainStation(kX), nullptr);
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
    Registry::ReleaseStation(kX);
    Registry::DisposeStation(kX);
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
}

TEST_F(StationRegistryTest, EmptyIdentifierIsAnOrdinaryKey)
{
    EXPECT_EQ(Registry::FindStation(Vorn::kNoStation), nullptr);
    Registry::RegisterStation(Vorn::kNoStation, nullptr);
    Vorn::Station* station = Registry::FindStation(Vorn::kNoStation);
    ASSERT_NE(station, nullptr);
    EXPECT_TRUE(station->GetStationID().empty());
}

// The counting factory is offered twice, once before the station exists and once after. Neither
// attempt may replace the null factory, so the station stays a plain one and the count stays at 0.
TEST_F(StationRegistryTest, SecondRegistrationWithAnotherFactoryLeavesTheFirstInForce)
{
    ResetFactorySwitches switches;
    Registry::RegisterStation(kX, nullptr);
    Registry::RegisterStation(kX, &CreateOtherCountedStation);
    Vorn::Station* first = Registry::FindStation(kX);
    Registry::RegisterStation(kX, &CreateOtherCountedStation);

    EXPECT_EQ(Registry::FindStation(kX), first);
    EXPECT_EQ(typeid(*first), typeid(Vorn::Station));
    EXPECT_EQ(sFactoryCalls, 0);
}

// The refused stations live on the stack, so a registry that took one would delete memory it does
// not own. The count of 2 is read while both are still in scope: four stations were made, and only
// the two built by the factory are gone by then.
TEST_F(StationRegistryTest, RefusedReadyStationStaysWithItsOwner)
{
    // Once over a record not created yet, once over a created one: neither
    // takes the ready station.
    Registry::RegisterStation(kX, &CreateCountedStation);
    Registry::RegisterStation(kY, &CreateCountedStation);
    Vorn::Station* createdY = Registry::FindStation(kY);
    CountedStation refusedX(kX);
    CountedStation refusedY(kY);

    Registry::RegisterStation(&refusedX);
    Registry::RegisterStation(&refusedY);

    Vorn::Station* createdX = Registry::FindStation(kX);
    EXPECT_NE(createdX, &refusedX);
    EXPECT_EQ(Registry::FindStation(kY), createdY);
    Registry::Terminate();
    // Terminate destroyed the two registry stations, not the refused ones,
    // which this scope destroys.
    EXPECT_EQ(StationCensus::Destroyed().size(), 2u);
}

// Registering a ready station passes its ownership to the registry, which is why it comes from new
// and is not deleted here. Disposal removes the record as well, and the factory offered afterwards
// was not kept as a fallback, so the last lookup finds nothing.
TEST_F(StationRegistryTest, ReadyStationIsOwnedAndKeepsItsRegistrationAgainstAFactory)
{
    auto* ready = new CountedStation(kX);
    Registry::RegisterStation(ready);
    Registry::RegisterStation(kX, &CreateCountedStation);

    EXPECT_EQ(Registry::FindStation(kX), ready);
    Registry::DisposeStation(kX);
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.registry.x"});
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
}

TEST_F(StationRegistryTest, NullReadyStationIsIgnoredWithoutTakingTheLock)
{
    VornTest::LockRecorder locks;
    Registry::RegisterStation(static_cast<Vorn::Station*>(nullptr));

    EXPECT_TRUE(locks.Locks().empty());
}

// Built before the hook is set: a station's constructor takes a lock of its own.
std::unique_ptr<Vorn::Station> sReadyStation;

// One registry call with the label expected on its lock. The call runs while a LockRecorder is
// active, so anything that would take other locks first belongs in the test body, before the
// recorder.
struct LockLabelCase {
    const char* mName;
    std::function<void()> mCall;
    const char* mLabel;
};

class StationRegistryLockLabel : public StationRegistryTest,
                                 public ::testing::WithParamInterface<LockLabelCase> {};

// Prepares a state in which the calls have something to work on: X registered but not created, Y
// created and retained once, Z free for the two registering cases.
TEST_P(StationRegistryLockLabel, EachFunctionLocksTheRegistryWithItsOwnLabel)
{
    Registry::RegisterStation(kX, nullptr);
    Registry::RegisterStation(kY, nullptr);
    Registry::RetainStation(kY);  // so that the release case is matched
    sReadyStation.reset(new Vorn::Station(kZ));
    std::vector<VornTest::LockRecorder::Lock> locks;
    {
        // The recorder lives in its own scope so that the clean-up and the assertions below run
        // without it. The locks are copied out before it goes.
        VornTest::LockRecorder recorder;
        GetParam().mCall();
        locks = recorder.Locks();
    }
    // Deletes the spare station in the cases that did not use it. The ready-station case has
    // released the pointer to the registry, so there this does nothing and no station is deleted
    // twice.
    sReadyStation.reset();

    ASSERT_FALSE(locks.empty());
    // The registry's lock is the first any of these functions takes.
    EXPECT_EQ(locks.front().mLabel, GetParam().mLabel);
}

// The name of a case becomes part of the test's name, so it must be unique in the list and hold
// only letters, digits or underscores. The three ways of registering share one label, and for
// DisposeStation the recorder is expected to report "(null)".
INSTANTIATE_TEST_SUITE_P(
    Functions, StationRegistryLockLabel,
    ::testing::Values(
        LockLabelCase{"RegisterWithFactory", [] { Registry::RegisterStation(kZ, nullptr); },
                      "StationRegistry::RegisterStation"},
        LockLabelCase{"RegisterReadyStation",
                      [] { Registry::RegisterStation(sReadyStation.release()); },
                      "StationRegistry::RegisterStation"},
        LockLabelCase{"RegisterUnique", [] { Registry::RegisterUniqueStation(); },
                      "StationRegistry::RegisterStation"},
        LockLabelCase{"Find", [] { Registry::FindStation(kX); }, "StationRegistry::FindStation"},
        LockLabelCase{"Retain", [] { Registry::RetainStation(kY); },
                      "StationRegistry::RetainStation"},
        LockLabelCase{"Release", [] { Registry::ReleaseStation(kY); },
                      "StationRegistry::ReleaseStation"},
        LockLabelCase{"Dispose", [] { Registry::DisposeStation(kX); }, "(null)"},
        LockLabelCase{"Terminate", [] { Registry::Terminate(); }, "StationRegistry::Terminate"}),
    [](const ::testing::TestParamInfo<LockLabelCase>& inInfo) { return inInfo.param.mName; });

TEST_F(StationRegistryTest, UniqueStationsDifferAndAreRegistered)
{
    ImmutableString first = Registry::RegisterUniqueStation();
    ImmutableString second = Registry::RegisterUniqueStation();

    EXPECT_NE(first, second);
    EXPECT_NE(Registry::FindStation(first), nullptr);
    EXPECT_NE(Registry::FindStation(second), nullptr);
    EXPECT_EQ(Registry::FindStation(first)->GetStationID(), first);
}

// The length of 38 is 32 digits in groups of 8, 4, 4, 4 and 12, plus 4 hyphens and 2 braces.
// Unlike RegisterUniqueStation, this call only makes the identifier, so looking it up finds
// nothing.
TEST_F(StationRegistryTest, UniqueStationIDIsAGuidTextThatNobodyRegistered)
{
    ImmutableString stationID = Registry::UniqueStationID();

    // The GUID's own text form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    ASSERT_EQ(stationID.size(), 38u);
    EXPECT_EQ(stationID.c_str()[0], '{');
    EXPECT_EQ(stationID.c_str()[37], '}');
    EXPECT_NE(stationID, Registry::UniqueStationID());
    EXPECT_EQ(Registry::FindStation(stationID), nullptr);
}

// One row per road through the record states; the registry's own calls are
// the steps, all on the main thread.
enum class Step { kFind, kRetain, kRelease, kDispose };

// Steps applied to one registered identifier, then what must hold: how many stations the census
// saw made and destroyed, and whether the identifier can still be found.
struct RecordStateCase {
    const char* mName;
    std::vector<Step> mSteps;
    std::size_t mCreated;
    std::size_t mDestroyed;
    bool mStillRegistered;
};

class StationRegistryRecordState : public StationRegistryTest,
                                   public ::testing::WithParamInterface<RecordStateCase> {};

// Keeps the pointer from the latest find or retain. It is dereferenced only in rows where more
// stations were made than destroyed, since in the others it is null or may point to a destroyed
// station.
TEST_P(StationRegistryRecordState, StepsLeaveTheRecordAndStationAsExpected)
{
    Registry::RegisterStation(kX, &CreateCountedStation);
    Vorn::Station* station = nullptr;
    for (Step step : GetParam().mSteps) {
        switch (step) {
        case Step::kFind:
            station = Registry::FindStation(kX);
            break;
        case Step::kRetain:
            station = Registry::RetainStation(kX);
            break;
        case Step::kRelease:
            Registry::ReleaseStation(kX);
            break;
        case Step::kDispose:
            Registry::DisposeStation(kX);
            break;
        }
    }

    // The counts must be read before the lookup below, because FindStation creates a station for a
    // record that has none. In the row without steps, reading them later would give 1 created
    // instead of 0.
    EXPECT_EQ(StationCensus::Created().size(), GetParam().mCreated);
    EXPECT_EQ(StationCensus::Destroyed().size(), GetParam().mDestroyed);
    if (GetParam().mCreated > GetParam().mDestroyed) {
        // Still alive and working.
        ASSERT_NE(station, nullptr);
        EXPECT_EQ(station->GetStationID(), kX);
    }
    EXPECT_EQ(Registry::FindStation(kX) != nullptr, GetParam().mStillRegistered);
    // The row with 0 created is left out, as its station was made by the lookup just above and
    // there is no earlier pointer to compare it with.
    if (GetParam().mStillRegistered && GetParam().mCreated == 1) {
        EXPECT_EQ(Registry::FindStation(kX), station);
    }
}

using S = Step;
// Disposal of a retained station only marks it, and the release that brings the count to zero
// destroys it. With retain, retain, dispose, release, release the count goes 1, 2, 2, 1, 0: the
// station survives the first release and dies at the second. Without a disposal, a count of zero
// destroys nothing, as the row ending in a plain release shows.
INSTANTIATE_TEST_SUITE_P(
    Roads, StationRegistryRecordState,
    ::testing::Values(
        RecordStateCase{"RegisteredIsNotCreated", {}, 0, 0, true},
        RecordStateCase{"FindCreatesOnce", {S::kFind, S::kFind}, 1, 0, true},
        RecordStateCase{"DisposeOfUncreatedErasesWithoutCreating", {S::kDispose}, 0, 0, false},
        RecordStateCase{"DisposeOfIdleDestroysAtOnce", {S::kFind, S::kDispose}, 1, 1, false},
        RecordStateCase{"DisposeWhileRetainedIsPending", {S::kRetain, S::kDispose}, 1, 0, true},
        RecordStateCase{
            "ReleaseOfPendingDestroys", {S::kRetain, S::kDispose, S::kRelease}, 1, 1, false},
        RecordStateCase{"PendingWaitsForTheLastRelease",
                        {S::kRetain, S::kRetain, S::kDispose, S::kRelease},
                        1,
                        0,
                        true},
        RecordStateCase{"LastReleaseOfPendingDestroys",
                        {S::kRetain, S::kRetain, S::kDispose, S::kRelease, S::kRelease},
                        1,
                        1,
                        false},
        RecordStateCase{
            "PendingSurvivesASecondDisposal", {S::kRetain, S::kDispose, S::kDispose}, 1, 0, true},
        RecordStateCase{
            "ReleaseToZeroWithoutDisposalKeepsTheStation", {S::kRetain, S::kRelease}, 1, 0, true},
        RecordStateCase{"DisposalAfterTheLastReleaseDestroysAtOnce",
                        {S::kRetain, S::kRelease, S::kDispose},
                        1,
                        1,
                        false},
        RecordStateCase{
            "RetainAfterDisposalFindsNothing", {S::kFind, S::kDispose, S::kRetain}, 1, 1, false}),
    [](const ::testing::TestParamInfo<RecordStateCase>& inInfo) { return inInfo.param.mName; });

// The new station is proved by the census, 2 made and 1 destroyed, and not by comparing pointers,
// because the allocator may reuse the old address.
TEST_F(StationRegistryTest, RegisteringADisposedIdentifierAgainGivesANewStation)
{
    Registry::RegisterStation(kX, &CreateCountedStation);
    Registry::FindStation(kX);
    Registry::DisposeStation(kX);

    Registry::RegisterStation(kX, &CreateCountedStation);
    Vorn::Station* second = Registry::FindStation(kX);

    ASSERT_NE(second, nullptr);
    EXPECT_EQ(StationCensus::Created().size(), 2u);
    EXPECT_EQ(StationCensus::Destroyed().size(), 1u);
}

// Disposal has two parts: the record goes at once on whichever thread asks, while a station
// disposed of on a worker waits in a list for the main thread. Y is disposed of before X, the
// reverse of their registration, so the expected list shows the order of disposal and not that of
// registration.
TEST_F(StationRegistryTest, DisposalOnAWorkerErasesAtOnceAndDestroysAtTheNextMainThreadDisposal)
{
    Registry::RegisterStation(kX, &CreateCountedStation);
    Registry::RegisterStation(kY, &CreateCountedStation);
    Registry::RegisterStation(kZ, nullptr);  // never created
    Registry::FindStation(kX);
    Registry::FindStation(kY);

    std::thread worker([] {
        Registry::DisposeStation(kY);
        Registry::DisposeStation(kX);
    });
    worker.join();

    EXPECT_EQ(Registry::FindStation(kX), nullptr);
    EXPECT_EQ(Registry::FindStation(kY), nullptr);
    EXPECT_TRUE(StationCensus::Destroyed().empty());

    // An unregistered identifier reaches no record and flushes nothing.
    Registry::DisposeStation(ImmutableString::CreateStatic("test.registry.unknown"));
    EXPECT_TRUE(StationCensus::Destroyed().empty());

    // A record without a station still flushes, in the order of disposal.
    Registry::DisposeStation(kZ);
    EXPECT_EQ(StationCensus::Destroyed(),
              (std::vector<std::string>{"test.registry.y", "test.registry.x"}));
    for (std::thread::id thread : StationCensus::DestroyingThreads()) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
}

// The disposal on the main thread only marks the retained station, so it is the worker's release
// that ends it. The thread of that last release decides that destruction is deferred, not the
// thread that asked for the disposal.
TEST_F(StationRegistryTest, LastReleaseOnAWorkerLeavesTheDestructionToTheMainThread)
{
    Registry::RegisterStation(kX, &CreateCountedStation);
    Registry::RetainStation(kX);
    Registry::DisposeStation(kX);

    std::thread worker([] { Registry::ReleaseStation(kX); });
    worker.join();

    // Forgotten at once, destroyed by the next disposal on the main thread.
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
    EXPECT_TRUE(StationCensus::Destroyed().empty());
    StationTest::FlushDeferredDisposals();
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.registry.x"});
    EXPECT_EQ(StationCensus::DestroyingThreads(),
              std::vector<std::thread::id>{std::this_thread::get_id()});
}

// A failed creation is not remembered: find and retain each call the factory again, which gives
// the count of 2. Had the failed retain been counted, the later disposal would stay pending and
// the station would still be found.
TEST_F(StationRegistryTest, FactoryReturningNullLeavesTheRecordUncreatedAndNoRetainCounted)
{
    ResetFactorySwitches switches;
    sFactoryFails = true;
    Registry::RegisterStation(kX, &CreateNullUntilAllowed);

    EXPECT_EQ(Registry::FindStation(kX), nullptr);
    EXPECT_EQ(Registry::RetainStation(kX), nullptr);
    EXPECT_EQ(sFactoryCalls, 2);

    // The record is still there and creates its station once the factory works.
    sFactoryFails = false;
    // The same record is used without registering again, so a station here shows that the null
    // results did not erase it.
    ASSERT_NE(Registry::FindStation(kX), nullptr);
    // The failed retain left no count behind: the disposal is immediate.
    Registry::DisposeStation(kX);
    EXPECT_EQ(StationCensus::Destroyed().size(), 1u);
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
}

// The exception must reach the caller unchanged, with the registry left usable and the record
// still uncreated.
TEST_F(StationRegistryTest, FactoryThatThrowsReleasesTheLockAndLeavesNoRetainCounted)
{
    ResetFactorySwitches switches;
    sFactoryFails = true;
    Registry::RegisterStation(kX, &CreateThrowingUntilAllowed);

    EXPECT_THROW(Registry::FindStation(kX), std::runtime_error);
    EXPECT_THROW(Registry::RetainStation(kX), std::runtime_error);

    // Another thread gets through the registry, so the lock was released.
    Vorn::Station* foundElsewhere = nullptr;
    // This has to be another thread. The registry can be re-entered by the thread that holds its
    // lock, so a call from the test's own thread would succeed even if the lock were still held;
    // here a held lock would block the worker and the join.
    std::thread worker([&foundElsewhere] {
        Registry::RegisterStation(kY, nullptr);
        foundElsewhere = Registry::FindStation(kY);
    });
    worker.join();
    EXPECT_NE(foundElsewhere, nullptr);

    // Not pending: the record of the uncreated station goes at once.
    Registry::DisposeStation(kX);
    // Allowing the factory to work first gives the next lookup its meaning: if the record were
    // still there, a station would be created and found.
    sFactoryFails = false;
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
}

// The outer creation must still store its station under X after the nested registration of Z, and
// the nested station must remain as well.
TEST_F(StationRegistryTest, FactoryMayCallBackIntoTheRegistry)
{
    Registry::RegisterStation(kX, &CreateStationThatRegistersAnother);

    Vorn::Station* station = Registry::FindStation(kX);

    ASSERT_NE(station, nullptr);
    EXPECT_EQ(station->GetStationID(), kX);
    EXPECT_NE(Registry::FindStation(kZ), nullptr);
}

// The registry has to look for the record again once the factory returns. The caller gets null,
// and the census shows 1 made and 1 destroyed, so the station is neither leaked nor handed out.
TEST_F(StationRegistryTest, StationWhoseRecordGoesAwayDuringItsCreationIsNotLeftOwnerless)
{
    Registry::RegisterStation(kX, &CreateStationThatDisposesOfItself);

    EXPECT_EQ(Registry::FindStation(kX), nullptr);
    // The station made for the vanished record was destroyed, not stored.
    EXPECT_EQ(StationCensus::Created().size(), 1u);
    EXPECT_EQ(StationCensus::Destroyed().size(), 1u);
}

// Covers the states a record can be in at shutdown: X is idle, Y is retained, Z is retained with a
// disposal pending, and the fourth was not created. Retains do not hold Terminate back, so three
// stations are destroyed, and the fourth record goes without its factory being called.
TEST_F(StationRegistryTest, TerminateDestroysEveryCreatedStationInKeyOrderAndStaysUsable)
{
    const ImmutableString* ids[] = {&kX, &kY, &kZ};
    for (const ImmutableString* stationID : ids) {
        Registry::RegisterStation(*stationID, &CreateCountedStation);
    }
    Registry::RegisterStation(ImmutableString::CreateStatic("test.registry.uncreated"),
                              &CreateCountedStation);
    Registry::FindStation(kX);
    Registry::RetainStation(kY);
    Registry::RetainStation(kZ);
    Registry::DisposeStation(kZ);  // pending

    Registry::Terminate();

    // The expected order is worked out with the identifiers' own operator<, so the test does not
    // assume that it follows the alphabet.
    std::vector<const ImmutableString*> byIdentity(std::begin(ids), std::end(ids));
    std::sort(byIdentity.begin(), byIdentity.end(),
              [](const ImmutableString* inA, const ImmutableString* inB) { return *inA < *inB; });
    std::vector<std::string> expected;
    for (const ImmutableString* stationID : byIdentity) {
        expected.push_back(stationID->c_str());
    }
    EXPECT_EQ(StationCensus::Destroyed(), expected);
    EXPECT_EQ(StationCensus::Created().size(), 3u);
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
    EXPECT_EQ(Registry::FindStation(kY), nullptr);

    // X had a counting factory before Terminate. A plain station now shows that the old
    // registration, factory included, is gone.
    Registry::RegisterStation(kX, nullptr);
    Vorn::Station* fresh = Registry::FindStation(kX);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(typeid(*fresh), typeid(Vorn::Station));
}

// The worker's disposal has already erased the record, so Terminate finds nothing under X and the
// station is held by the deferred list alone. It still needs a disposal on the main thread to be
// destroyed.
TEST_F(StationRegistryTest, TerminateLeavesTheDeferredDisposalsWaiting)
{
    Registry::RegisterStation(kX, &CreateCountedStation);
    Registry::FindStation(kX);
    std::thread worker([] { Registry::DisposeStation(kX); });
    worker.join();

    Registry::Terminate();
    EXPECT_TRUE(StationCensus::Destroyed().empty());

    StationTest::FlushDeferredDisposals();
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.registry.x"});
}

// A module's own factory, as UnregisterFactory sees it.
Vorn::Station* CreateModuleStation(const ImmutableString& inStationID)
{
    ++sFactoryCalls;
    return new CountedStation(inStationID);
}

// Records are picked by their factory pointer: X loses its station, Y loses a record that had
// none, and Z, made by another factory, stays. The call count is still 1 after the lookups of X
// and Y, so neither lookup ran the removed factory again. A null argument returns 0 and leaves Z
// alone.
TEST_F(StationRegistryTest, UnregisterFactoryForgetsItsIdentifiersAndDestroysTheirStations)
{
    ResetFactorySwitches switches;
    Registry::RegisterStation(kX, &CreateModuleStation);
    Registry::RegisterStation(kY, &CreateModuleStation);  // never created
    Registry::RegisterStation(kZ, &CreateCountedStation);
    Registry::FindStation(kX);
    Registry::FindStation(kZ);

    EXPECT_EQ(Registry::UnregisterFactory(&CreateModuleStation), 0u);

    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.registry.x"});
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
    EXPECT_EQ(Registry::FindStation(kY), nullptr);
    EXPECT_EQ(sFactoryCalls, 1);
    EXPECT_NE(Registry::FindStation(kZ), nullptr);
    EXPECT_EQ(Registry::UnregisterFactory(nullptr), 0u);
    EXPECT_NE(Registry::FindStation(kZ), nullptr);
}

// The result is the number of the factory's stations still alive when the call ends. Y leaves the
// deferred list and is destroyed during the call, while X is held by its retain, which gives 1. X
// stays findable but is now marked for disposal, so a single release destroys it without a
// DisposeStation call.
TEST_F(StationRegistryTest, UnregisterFactoryCountsTheStationsThatOutliveIt)
{
    Registry::RegisterStation(kX, &CreateModuleStation);
    Registry::RegisterStation(kY, &CreateModuleStation);
    Registry::RetainStation(kX);
    Registry::FindStation(kY);
    // Y is disposed of on a worker and waits for the main thread.
    std::thread worker([] { Registry::DisposeStation(kY); });
    worker.join();

    // X is retained; Y is destroyed now, on the main thread.
    EXPECT_EQ(Registry::UnregisterFactory(&CreateModuleStation), 1u);
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.registry.y"});
    ASSERT_NE(Registry::FindStation(kX), nullptr);

    Registry::ReleaseStation(kX);
    EXPECT_EQ(StationCensus::Destroyed().size(), 2u);
    EXPECT_EQ(Registry::UnregisterFactory(&CreateModuleStation), 0u);
}

// A worker may not destroy the station itself, so the record goes at once but the station still
// counts as 1. Calling again on the main thread destroys what was waiting and returns 0, even
// though no record with that factory is left.
TEST_F(StationRegistryTest, UnregisterFactoryOnAWorkerHandsItsStationsToTheMainThread)
{
    Registry::RegisterStation(kX, &CreateModuleStation);
    Registry::FindStation(kX);

    std::size_t survivors = 0;
    std::thread worker(
        [&survivors] { survivors = Registry::UnregisterFactory(&CreateModuleStation); });
    worker.join();

    EXPECT_EQ(survivors, 1u);
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
    EXPECT_TRUE(StationCensus::Destroyed().empty());
    EXPECT_EQ(Registry::UnregisterFactory(&CreateModuleStation), 0u);
    EXPECT_EQ(StationCensus::DestroyingThreads(),
              std::vector<std::thread::id>{std::this_thread::get_id()});
}

// What a worker's UnregisterFactory answers while the main thread is inside
// the destructor of one of the factory's stations: the module's code is still
// running, so the station must still count.
std::atomic<std::size_t> sAnswerDuringDestruction{0};

// Asks from a second thread in the middle of its own destruction and waits for the answer. The
// registry must therefore not hold a lock that UnregisterFactory needs while it destroys a
// station, or the join would never return. The base destructor runs after this body, so the census
// notes the station only once the answer is in.
class StationThatAsksDuringItsDestruction : public CountedStation {
public:
    using CountedStation::CountedStation;
    ~StationThatAsksDuringItsDestruction() override
    {
        std::thread worker(
            [] { sAnswerDuringDestruction = Registry::UnregisterFactory(&CreateAskingStation); });
        worker.join();
    }
    static Vorn::Station* CreateAskingStation(const ImmutableString& inStationID)
    {
        return new StationThatAsksDuringItsDestruction(inStationID);
    }
};

// One way of bringing about the destruction of station X on the main thread. The function must
// have finished the destruction by the time it returns.
struct DestructionCase {
    const char* mName;
    std::function<void()> mDestroy;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name in its messages
// instead of dumping the bytes of the struct.
void PrintTo(const DestructionCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class UnregisterFactoryDuringADestruction : public StationRegistryTest,
                                            public ::testing::WithParamInterface<DestructionCase> {
};

// By the time the destructor runs, the record may already be erased, yet the worker must be told
// 1, because code from the factory's module is still executing. The same question after the
// destruction gives 0.
TEST_P(UnregisterFactoryDuringADestruction, CountsTheStationUntilItsDestructorHasReturned)
{
    // The answer is static and would otherwise keep the 1 stored by the previous case.
    sAnswerDuringDestruction = 0;
    Registry::RegisterStation(kX, &StationThatAsksDuringItsDestruction::CreateAskingStation);
    ASSERT_NE(Registry::FindStation(kX), nullptr);

    GetParam().mDestroy();

    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.registry.x"});
    EXPECT_EQ(sAnswerDuringDestruction, 1u);
    EXPECT_EQ(
        Registry::UnregisterFactory(&StationThatAsksDuringItsDestruction::CreateAskingStation), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , UnregisterFactoryDuringADestruction,
    ::testing::Values(DestructionCase{"DisposeStation", [] { Registry::DisposeStation(kX); }},
                      DestructionCase{"Terminate", [] { Registry::Terminate(); }},
                      DestructionCase{
                          "UnregisterFactory",
                          [] {
                              Registry::UnregisterFactory(
                                  &StationThatAsksDuringItsDestruction::CreateAskingStation);
                          }},
                      DestructionCase{"DisposedOnAWorkerThenFlushed",
                                      [] {
                                          // The disposal on the worker only moves the station to
                                          // the deferred list. The flush then destroys it on the
                                          // main thread, which covers a station that has already
                                          // left the records when its destructor starts.
                                          std::thread worker([] { Registry::DisposeStation(kX); });
                                          worker.join();
                                          StationTest::FlushDeferredDisposals();
                                      }}),
    [](const ::testing::TestParamInfo<DestructionCase>& inInfo) { return inInfo.param.mName; });

}  // namespace
