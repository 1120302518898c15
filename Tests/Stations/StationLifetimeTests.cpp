// When the registry destroys a station: never while the library uses it
// (a broadcast on it, a relay through it, a utility's action), only on the
// main thread, and never with the registry's lock held.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Stations/StationProbes.h"
#include "Support/ContractCapture.h"
#include "Support/HookRecorder.h"
#include "Support/Latch.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace {

using hesk::utility::ImmutableString;
using StationTest::CountedStation;
using StationTest::CreateCountedStation;
using StationTest::PingMessage;
using StationTest::StationCensus;
using VornTest::ContractCapture;
using VornTest::DeliveryLog;
using VornTest::Latch;
using VornTest::RecordingListener;
namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;

const ImmutableString kS = ImmutableString::CreateStatic("test.lifetime.s");
const ImmutableString kT = ImmutableString::CreateStatic("test.lifetime.t");
const ImmutableString kU = ImmutableString::CreateStatic("test.lifetime.u");
const ImmutableString kUnregistered = ImmutableString::CreateStatic("test.lifetime.unregistered");

std::vector<std::thread::id> OnlyThisThread(std::size_t inCount)
{
    return std::vector<std::thread::id>(inCount, std::this_thread::get_id());
}

class StationLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override { StationCensus::Reset(); }
    void TearDown() override
    {
        StationTest::FlushDeferredDisposals();
        Registry::Terminate();
    }

    VornTest::MainThreadScope mMainThread;
    DeliveryLog mLog;
};

// Station S relays from T to two listeners of its own; the newer one (which
// hears first) gives S up in one of several ways while S relays or
// broadcasts. The older one must still hear the message from a living S, which
// is destroyed once its relay or broadcast has ended.
struct InUseCase {
    const char* mName;
    bool mDisposedOnAWorkerFirst;
    bool mBroadcastOnSItself;  // rather than on T, which S relays from
    std::function<void()> mDuringDelivery;
};

class StationInUse : public StationLifetimeTest, public ::testing::WithParamInterface<InUseCase> {};

TEST_P(StationInUse, IsDestroyedWhenItsRelayOrBroadcastEnds)
{
    Registry::RegisterStation(kS, &CreateCountedStation);
    Registry::RegisterStation(kT, nullptr);
    Registry::RegisterStation(kU, nullptr);
    Vorn::Station* s = Registry::FindStation(kS);
    Vorn::Station* t = Registry::FindStation(kT);
    Registry::FindStation(kU);
    t->AddListener(s);
    RecordingListener older("older", mLog);
    RecordingListener newer("newer", mLog);
    std::size_t destroyedWhileOlderHeard = 99;
    older.SetReaction([&](RecordingListener&, const Vorn::Message&) {
        destroyedWhileOlderHeard = StationCensus::Destroyed().size();
    });
    newer.SetReaction(
        [](RecordingListener&, const Vorn::Message&) { GetParam().mDuringDelivery(); });
    s->AddListener(&older);
    s->AddListener(&newer);
    if (GetParam().mDisposedOnAWorkerFirst) {
        std::thread worker([] { Registry::DisposeStation(kS); });
        worker.join();
    }

    (GetParam().mBroadcastOnSItself ? s : t)->BroadcastMessage(PingMessage());
    if (GetParam().mBroadcastOnSItself) {
        // The host called a derived station's BroadcastMessage itself, with no
        // delivery around it and no queue: the station's own call may go on
        // after the base returns, so it waits for the next point at which the
        // main thread destroys stations.
        EXPECT_TRUE(StationCensus::Destroyed().empty());
        StationTest::FlushDeferredDisposals();
    }

    EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"newer", "older"}));
    EXPECT_EQ(destroyedWhileOlderHeard, 0u);
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.s"});
    EXPECT_EQ(StationCensus::DestroyingThreads(), OnlyThisThread(1));
    EXPECT_EQ(Registry::FindStation(kS), nullptr);
    EXPECT_FALSE(older.HasBroadcaster(s));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, StationInUse,
    ::testing::Values(
        // The disposal of an unrelated station flushes what workers disposed of.
        InUseCase{"DisposedByAWorkerThenFlushedDuringItsRelay", true, false,
                  [] { Registry::DisposeStation(kU); }},
        InUseCase{"DisposedDuringItsRelay", false, false, [] { Registry::DisposeStation(kS); }},
        InUseCase{"DisposedDuringItsOwnBroadcast", false, true,
                  [] { Registry::DisposeStation(kS); }},
        InUseCase{"TerminatedDuringItsRelay", false, false, [] { Registry::Terminate(); }},
        InUseCase{"ReleasedForTheLastTimeDuringItsRelay", false, false,
                  [] {
                      Registry::RetainStation(kS);
                      Registry::DisposeStation(kS);
                      Registry::ReleaseStation(kS);
                  }}),
    [](const ::testing::TestParamInfo<InUseCase>& inInfo) { return inInfo.param.mName; });

// The final Messaging::Terminate while a broadcast on S is in progress: from
// one of S's listeners (also inside a broadcast on T), or from a worker thread
// while the main thread delivers. S's older listener still hears the message,
// and each station is destroyed on the main thread: at once when nothing uses
// it, otherwise when its broadcast ends. U is in nobody's use.
using Group = std::vector<const ImmutableString*>;

// The stations' names, each group in the registry's key order.
std::vector<std::string> InKeyOrder(const std::vector<Group>& inGroups)
{
    std::vector<std::string> names;
    for (Group group : inGroups) {
        std::sort(
            group.begin(), group.end(),
            [](const ImmutableString* inA, const ImmutableString* inB) { return *inA < *inB; });
        for (const ImmutableString* stationID : group) {
            names.push_back(stationID->c_str());
        }
    }
    return names;
}

struct TerminateCase {
    const char* mName;
    bool mNested;
    bool mFromAWorker;
    std::vector<std::string> mHeard;
    std::vector<Group> mDestroyedWhenOnSHears;
    std::vector<Group> mDestroyedWhenOnTHears;  // nested only
    std::vector<Group> mDestroyed;
};

class TerminateDuringABroadcast : public ::testing::TestWithParam<TerminateCase> {
protected:
    void SetUp() override { StationCensus::Reset(); }
};

TEST_P(TerminateDuringABroadcast, DestroysTheStationsOnTheMainThreadOnceTheirBroadcastsEnd)
{
    Vorn::Messaging::Initialize();
    Registry::RegisterStation(kS, &CreateCountedStation);
    Registry::RegisterStation(kT, &CreateCountedStation);
    Registry::RegisterStation(kU, &CreateCountedStation);
    Registry::FindStation(kU);
    DeliveryLog log;
    RecordingListener onS("onS", log);
    RecordingListener terminator("terminator", log);
    RecordingListener onT("onT", log);
    RecordingListener nester("nester", log);
    std::vector<std::string> destroyedWhenOnSHeard;
    std::vector<std::string> destroyedWhenOnTHeard;
    onS.SetReaction([&](RecordingListener&, const Vorn::Message&) {
        destroyedWhenOnSHeard = StationCensus::Destroyed();
    });
    onT.SetReaction([&](RecordingListener&, const Vorn::Message&) {
        destroyedWhenOnTHeard = StationCensus::Destroyed();
    });
    terminator.SetReaction([](RecordingListener&, const Vorn::Message&) {
        if (GetParam().mFromAWorker) {
            std::thread worker([] { Vorn::Messaging::Terminate(); });
            worker.join();
        } else {
            Vorn::Messaging::Terminate();
        }
    });
    nester.SetReaction([](RecordingListener&, const Vorn::Message&) {
        Utils::BroadcastMessage(kS, PingMessage());
    });
    Utils::AddListener(kS, &onS);
    Utils::AddListener(kS, &terminator);
    Utils::AddListener(kT, &onT);
    Utils::AddListener(kT, &nester);

    Utils::BroadcastMessage(GetParam().mNested ? kT : kS, PingMessage());

    EXPECT_EQ(log.Names(), GetParam().mHeard);
    EXPECT_EQ(destroyedWhenOnSHeard, InKeyOrder(GetParam().mDestroyedWhenOnSHears));
    EXPECT_EQ(destroyedWhenOnTHeard, InKeyOrder(GetParam().mDestroyedWhenOnTHears));
    EXPECT_EQ(StationCensus::Destroyed(), InKeyOrder(GetParam().mDestroyed));
    EXPECT_EQ(StationCensus::DestroyingThreads(), OnlyThisThread(3));
    EXPECT_EQ(Registry::FindStation(kS), nullptr);
}

// Off the main thread the Terminate destroys nothing: the main thread destroys
// what nobody uses together with the first station whose use ends.
INSTANTIATE_TEST_SUITE_P(
    Callers, TerminateDuringABroadcast,
    ::testing::Values(
        TerminateCase{"FromAListener",
                      false,
                      false,
                      {"terminator", "onS"},
                      {{&kT, &kU}},
                      {},
                      {{&kT, &kU}, {&kS}}},
        TerminateCase{"FromANestedListener",
                      true,
                      false,
                      {"nester", "terminator", "onS", "onT"},
                      {{&kU}},
                      {{&kU}, {&kS}},
                      {{&kU}, {&kS}, {&kT}}},
        TerminateCase{"FromAWorker", false, true, {"terminator", "onS"}, {}, {}, {{&kS, &kT, &kU}}},
        TerminateCase{"FromAWorkerDuringANestedBroadcast",
                      true,
                      true,
                      {"nester", "terminator", "onS", "onT"},
                      {},
                      {{&kS, &kU}},
                      {{&kS, &kU}, {&kT}}}),
    [](const ::testing::TestParamInfo<TerminateCase>& inInfo) { return inInfo.param.mName; });

// A worker adds inListener to kS through the utilities; its action stops at
// the broadcaster's lock, with kS claimed, while this thread disposes of kS.
void DisposedDuringAWorkersAddListener(RecordingListener& inListener)
{
    VornTest::LockRecorder locks("Broadcaster::");
    VornTest::LockRecorder::Hold& inAction = locks.HoldAt("Broadcaster::AddListener");
    std::thread worker([&] {
        locks.HoldThisThread();
        Utils::AddListener(kS, &inListener);
    });
    inAction.WaitUntilHeld();
    Registry::DisposeStation(kS);
    inAction.Release();
    worker.join();
}

// The last claim on a station whose disposal is pending goes on a worker: the
// station leaves the registry at once and the main thread destroys it.
TEST_F(StationLifetimeTest, LastReleaseByAWorkersUtilityIsDestroyedOnTheMainThread)
{
    Registry::RegisterStation(kS, &CreateCountedStation);
    Vorn::Station* station = Registry::FindStation(kS);
    RecordingListener listener("listener", mLog);

    // The worker's AddListener stops inside its action, with the station
    // held, until the main thread has disposed of the station.
    DisposedDuringAWorkersAddListener(listener);

    EXPECT_EQ(Registry::FindStation(kS), nullptr);
    EXPECT_TRUE(StationCensus::Destroyed().empty());
    StationTest::FlushDeferredDisposals();
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.s"});
    EXPECT_EQ(StationCensus::DestroyingThreads(), OnlyThisThread(1));
    EXPECT_FALSE(listener.HasBroadcaster(station));
}

TEST(StationLifetimeWithTheLibrary, StationThatAWorkerGivesUpIsDestroyedByTheMainThreadsQueue)
{
    StationCensus::Reset();
    VornTest::LibraryScope library;
    Registry::RegisterStation(kS, &CreateCountedStation);
    Registry::RegisterStation(kT, &CreateCountedStation);
    Registry::FindStation(kS);
    Registry::RetainStation(kT);
    Registry::DisposeStation(kT);

    std::thread worker([] {
        Registry::DisposeStation(kS);
        Registry::ReleaseStation(kT);
    });
    worker.join();
    EXPECT_TRUE(StationCensus::Destroyed().empty());

    Utils::FlushPostedMessagesOnUIThread();

    EXPECT_EQ(StationCensus::Destroyed(),
              (std::vector<std::string>{"test.lifetime.s", "test.lifetime.t"}));
    EXPECT_EQ(StationCensus::DestroyingThreads(), OnlyThisThread(2));
}

// The same when the worker's action is the station's first use: the registry
// makes the station for it, under a retain rather than a hold, and the
// action's end hands the station to the main thread's queue.
TEST(StationLifetimeWithTheLibrary,
     StationMadeForAWorkersActionAndDisposedOfMeanwhileGoesWithTheQueue)
{
    StationCensus::Reset();
    VornTest::LibraryScope library;
    DeliveryLog log;
    RecordingListener listener("listener", log);
    Registry::RegisterStation(kS, &CreateCountedStation);

    DisposedDuringAWorkersAddListener(listener);
    EXPECT_EQ(StationCensus::Created(), std::vector<std::string>{"test.lifetime.s"});
    EXPECT_TRUE(StationCensus::Destroyed().empty());
    EXPECT_EQ(Registry::FindStation(kS), nullptr);

    Utils::FlushPostedMessagesOnUIThread();

    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.s"});
    EXPECT_EQ(StationCensus::DestroyingThreads(), OnlyThisThread(1));
}

// Stations that workers dispose of one after the other, each followed by a run
// of the queue: every run destroys the station handed over before it.
TEST(StationLifetimeWithTheLibrary, EachStationAWorkerDisposesOfGoesWithTheNextRunOfTheQueue)
{
    StationCensus::Reset();
    VornTest::LibraryScope library;
    std::vector<std::string> expected;
    for (const ImmutableString* stationID : {&kS, &kT, &kU}) {
        Registry::RegisterStation(*stationID, &CreateCountedStation);
        Registry::FindStation(*stationID);
        std::thread([stationID] { Registry::DisposeStation(*stationID); }).join();
        EXPECT_EQ(StationCensus::Destroyed(), expected);

        Utils::FlushPostedMessagesOnUIThread();

        expected.push_back(stationID->c_str());
        EXPECT_EQ(StationCensus::Destroyed(), expected);
    }
    EXPECT_EQ(StationCensus::DestroyingThreads(), OnlyThisThread(3));
}

// Each road by which the registry destroys a station: the destruction runs on
// the main thread with the registry's lock free (another thread gets through
// the registry meanwhile), since a station's destructor is host code.
std::atomic<int> sProbesDestroyed{0};
std::atomic<int> sProbesDestroyedUnderTheLock{0};

class LockProbeStation : public CountedStation {
public:
    using CountedStation::CountedStation;
    ~LockProbeStation() override
    {
        ++sProbesDestroyed;
        // If this thread held the registry's lock, the probe would wait for it
        // until this destructor has returned; it keeps its state alive.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> probed = done->get_future();
        std::thread([done] {
            Registry::FindStation(kUnregistered);
            done->set_value();
        }).detach();
        if (probed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ++sProbesDestroyedUnderTheLock;
        }
    }
};

Vorn::Station* CreateLockProbe(const ImmutableString& inStationID)
{
    return new LockProbeStation(inStationID);
}

Vorn::Station* CreateLockProbeNamedT(const ImmutableString&)
{
    return new LockProbeStation(kT);
}

Vorn::Station* CreateLockProbeAfterDisposingOfItsRecord(const ImmutableString& inStationID)
{
    Registry::DisposeStation(inStationID);
    return new LockProbeStation(inStationID);
}

Vorn::Station* CreateLockProbeAfterANestedLookup(const ImmutableString& inStationID)
{
    static bool sNested = false;
    if (!sNested) {
        sNested = true;
        Registry::FindStation(inStationID);  // stores a plain station first
        sNested = false;
        return new LockProbeStation(inStationID);
    }
    return new Vorn::Station(inStationID);
}

struct DestructionRoad {
    const char* mName;
    Vorn::StationFactory mFactory;
    std::function<void()> mRoad;
};

class EveryDestructionRoad : public StationLifetimeTest,
                             public ::testing::WithParamInterface<DestructionRoad> {};

TEST_P(EveryDestructionRoad, DestroysOnTheMainThreadWithTheRegistryLockFree)
{
    sProbesDestroyed = 0;
    sProbesDestroyedUnderTheLock = 0;
    Registry::RegisterStation(kS, GetParam().mFactory);
    ContractCapture reports;

    GetParam().mRoad();

    EXPECT_EQ(sProbesDestroyed, 1);
    EXPECT_EQ(sProbesDestroyedUnderTheLock, 0);
    EXPECT_EQ(StationCensus::DestroyingThreads(), OnlyThisThread(1));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, EveryDestructionRoad,
    ::testing::Values(
        DestructionRoad{"DisposeStation", &CreateLockProbe,
                        [] {
                            Registry::FindStation(kS);
                            Registry::DisposeStation(kS);
                        }},
        DestructionRoad{"ReleaseStation", &CreateLockProbe,
                        [] {
                            Registry::RetainStation(kS);
                            Registry::DisposeStation(kS);
                            Registry::ReleaseStation(kS);
                        }},
        DestructionRoad{"EndOfAUtilitysAction", &CreateLockProbe,
                        [] {
                            // The host lets go of its retain during the action.
                            Utils::RetainStation(kS);
                            Registry::DisposeStation(kS);
                            DeliveryLog log;
                            RecordingListener releaser("releaser", log);
                            releaser.SetReaction([](RecordingListener&, const Vorn::Message&) {
                                Utils::ReleaseStation(kS);
                            });
                            Utils::AddListener(kS, &releaser);
                            Utils::BroadcastMessage(kS, PingMessage());
                        }},
        DestructionRoad{"Terminate", &CreateLockProbe,
                        [] {
                            Registry::FindStation(kS);
                            Registry::Terminate();
                        }},
        DestructionRoad{"FlushOfAWorkersDisposal", &CreateLockProbe,
                        [] {
                            Registry::FindStation(kS);
                            std::thread worker([] { Registry::DisposeStation(kS); });
                            worker.join();
                            StationTest::FlushDeferredDisposals();
                        }},
        DestructionRoad{"FactoryOfAnotherIdentifier", &CreateLockProbeNamedT,
                        [] { Registry::FindStation(kS); }},
        DestructionRoad{"RecordGoneDuringTheFactory", &CreateLockProbeAfterDisposingOfItsRecord,
                        [] { Registry::FindStation(kS); }},
        DestructionRoad{"NestedLookupStoredOneFirst", &CreateLockProbeAfterANestedLookup,
                        [] { Registry::FindStation(kS); }}),
    [](const ::testing::TestParamInfo<DestructionRoad>& inInfo) { return inInfo.param.mName; });

// A factory that returns a station of another identifier breaks its contract:
// the registry reports it, destroys that station and stores none, and no
// record but the one looked up is touched. T, retained by the host and with
// its disposal pending, is the record a release by the station's own
// identifier would have hit.
Vorn::Station* CreateCountedStationNamedT(const ImmutableString&)
{
    return new CountedStation(kT);
}

struct MisnamedCase {
    const char* mName;
    std::function<Vorn::Station*()> mLookup;
    const char* mFunction;
};

class MisnamedStation : public StationLifetimeTest,
                        public ::testing::WithParamInterface<MisnamedCase> {};

TEST_P(MisnamedStation, IsReportedDestroyedAndNotStored)
{
    Registry::RegisterStation(kT, &CreateCountedStation);
    Vorn::Station* t = Registry::RetainStation(kT);
    Registry::DisposeStation(kT);
    Registry::RegisterStation(kS, &CreateCountedStationNamedT);
    Vorn::Station* found = t;
    {
        ContractCapture reports;
        found = GetParam().mLookup();

        ASSERT_EQ(reports.Reports().size(), 1u);
        const hesk::testing::ContractReport report = reports.Reports().front();
        EXPECT_EQ(report.mCondition, "station->GetStationID() == inStationID");
        EXPECT_EQ(report.mFunction, GetParam().mFunction);
        EXPECT_EQ(report.mSourcePath, "..\\..\\Src\\StationRegistry");
        EXPECT_GT(report.mLine, 0);
    }
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.t"});
    EXPECT_EQ(Registry::FindStation(kT), t);
    // Nothing was counted on S: its record is erased at once.
    Registry::DisposeStation(kS);
    Registry::ReleaseStation(kT);
    EXPECT_EQ(StationCensus::Destroyed().size(), 2u);
    EXPECT_EQ(StationCensus::Created().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, MisnamedStation,
    ::testing::Values(MisnamedCase{"FindStation", [] { return Registry::FindStation(kS); },
                                   "Vorn::StationRegistry::FindStation"},
                      MisnamedCase{"RetainStation", [] { return Registry::RetainStation(kS); },
                                   "Vorn::StationRegistry::RetainStation"},
                      MisnamedCase{"Utility",
                                   [] {
                                       Utils::BroadcastMessage(kS, PingMessage());
                                       return static_cast<Vorn::Station*>(nullptr);
                                   },
                                   "Vorn::StationRegistry::RetainStation"}),
    [](const ::testing::TestParamInfo<MisnamedCase>& inInfo) { return inInfo.param.mName; });

TEST_F(StationLifetimeTest, MisnamedStationWhoseReportThrowsLeavesNothingStoredOrRetained)
{
    Registry::RegisterStation(kS, &CreateCountedStationNamedT);
    {
        ContractCapture reports(ContractCapture::Mode::kThrow);
        try {
            Registry::RetainStation(kS);
            ADD_FAILURE() << "the report did not throw";
        } catch (const std::exception& inError) {
            EXPECT_TRUE(VornTest::IsContractError(inError));
        }
    }
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.t"});
    // A retain left counted would make this disposal pending.
    Registry::RegisterStation(kT, &CreateCountedStation);
    EXPECT_EQ(Registry::FindStation(kS), nullptr);
    Registry::DisposeStation(kS);
    Registry::RegisterStation(kS, &CreateCountedStation);
    EXPECT_NE(Registry::FindStation(kS), nullptr);
}

// A factory that looks its own identifier up (the nested lookup stores a
// station) and then throws: the retain that the failed lookup counted is
// taken back although a station exists by now.
std::atomic<bool> sThrowAfterTheNestedLookup{false};

Vorn::Station* CreateAfterANestedLookupThenThrow(const ImmutableString& inStationID)
{
    if (sThrowAfterTheNestedLookup.exchange(false)) {
        Registry::FindStation(inStationID);
        throw std::runtime_error("factory failed after its nested lookup");
    }
    return new CountedStation(inStationID);
}

struct ThrowingLookupCase {
    const char* mName;
    std::function<void()> mLookup;
};

class FactoryThatThrowsAfterANestedLookup
    : public StationLifetimeTest,
      public ::testing::WithParamInterface<ThrowingLookupCase> {};

TEST_P(FactoryThatThrowsAfterANestedLookup, LeavesNoRetainCounted)
{
    Registry::RegisterStation(kS, &CreateAfterANestedLookupThenThrow);
    sThrowAfterTheNestedLookup = true;

    EXPECT_THROW(GetParam().mLookup(), std::runtime_error);

    ASSERT_NE(Registry::FindStation(kS), nullptr);
    Registry::DisposeStation(kS);
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.s"});
    EXPECT_EQ(Registry::FindStation(kS), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, FactoryThatThrowsAfterANestedLookup,
    ::testing::Values(ThrowingLookupCase{"RetainStation", [] { Registry::RetainStation(kS); }},
                      ThrowingLookupCase{"Utility", [] { Utils::HasListeners(kS); }}),
    [](const ::testing::TestParamInfo<ThrowingLookupCase>& inInfo) { return inInfo.param.mName; });

}  // namespace

// A station class of the host whose DispatchMessage goes on after the base
// has relayed. Its listener gives it up during the relay: the station must
// live until its DispatchMessage has returned, and be destroyed when the
// delivery that reached it ends.
class StationWithEpilogue : public Vorn::Station {
public:
    explicit StationWithEpilogue(const ImmutableString& inStationID) : Vorn::Station(inStationID)
    {
        StationCensus::NoteCreated(inStationID);
    }
    ~StationWithEpilogue() override { StationCensus::NoteDestroyed(GetStationID()); }
    int mRelayed = 0;
    static std::size_t sDestroyedWhenDispatchEnded;

protected:
    void DispatchMessage(const Vorn::Message& inMessage) override
    {
        Vorn::Station::DispatchMessage(inMessage);
        ++mRelayed;  // after the relay: the station must still live
        sDestroyedWhenDispatchEnded = StationCensus::Destroyed().size();
    }
};

std::size_t StationWithEpilogue::sDestroyedWhenDispatchEnded = 99;

Vorn::Station* CreateStationWithEpilogue(const ImmutableString& inStationID)
{
    return new StationWithEpilogue(inStationID);
}

TEST_F(StationLifetimeTest, DerivedStationGivenUpDuringItsRelayOutlivesItsOwnDispatch)
{
    Registry::RegisterStation(kS, &CreateStationWithEpilogue);
    Registry::RegisterStation(kT, nullptr);
    auto* s = static_cast<StationWithEpilogue*>(Registry::FindStation(kS));
    Vorn::Station* t = Registry::FindStation(kT);
    t->AddListener(s);
    RecordingListener disposer("disposer", mLog);
    disposer.SetReaction(
        [](RecordingListener&, const Vorn::Message&) { Registry::DisposeStation(kS); });
    s->AddListener(&disposer);
    // The station records, after its relay, how many stations had gone then;
    // read through a listener of T that hears after S (it is older).
    std::size_t seenByS = 99;
    RecordingListener after("after", mLog);
    after.SetReaction([&](RecordingListener&, const Vorn::Message&) {
        seenByS = StationCensus::Destroyed().size();
    });
    t->RemoveListener(s, true);
    t->AddListener(&after);
    t->AddListener(s);

    t->BroadcastMessage(PingMessage());

    EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"disposer", "after"}));
    EXPECT_EQ(StationWithEpilogue::sDestroyedWhenDispatchEnded, 0u);
    // Destroyed once the delivery to it had ended, before T went on.
    EXPECT_EQ(seenByS, 1u);
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.s"});
    EXPECT_EQ(Registry::FindStation(kS), nullptr);
}

// The same station given up inside its own broadcast, called by the host
// while the library runs: destroyed by the call queued on the main thread,
// after the override has returned.
TEST(StationLifetimeQueued, DerivedStationGivenUpInItsOwnBroadcastGoesWithTheQueue)
{
    VornTest::LibraryScope library;
    StationCensus::Reset();
    DeliveryLog log;
    Registry::RegisterStation(kS, &CreateStationWithEpilogue);
    Vorn::Station* s = Registry::FindStation(kS);
    RecordingListener disposer("disposer", log);
    disposer.SetReaction(
        [](RecordingListener&, const Vorn::Message&) { Registry::DisposeStation(kS); });
    s->AddListener(&disposer);

    s->BroadcastMessage(PingMessage());
    EXPECT_TRUE(StationCensus::Destroyed().empty());
    Utils::FlushPostedMessagesOnUIThread();

    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.s"});
    EXPECT_EQ(Registry::FindStation(kS), nullptr);
}

// The derived station is destroyed when the delivery to it ends, while the
// broadcast that delivered to it goes on: the broadcaster must keep every
// other listener, before and after it.
TEST_F(StationLifetimeTest, DerivedStationDestroyedAtTheEndOfItsDeliveryLeavesTheOthersInPlace)
{
    Registry::RegisterStation(kS, &CreateStationWithEpilogue);
    Vorn::Station* s = Registry::FindStation(kS);
    Vorn::Broadcaster t;
    RecordingListener older("older", mLog);
    RecordingListener newer("newer", mLog);
    RecordingListener disposer("disposer", mLog);
    disposer.SetReaction(
        [](RecordingListener&, const Vorn::Message&) { Registry::DisposeStation(kS); });
    s->AddListener(&disposer);
    t.AddListener(&older);
    t.AddListener(s);
    t.AddListener(&newer);

    t.BroadcastMessage(PingMessage());

    EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"newer", "disposer", "older"}));
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.s"});
    EXPECT_TRUE(t.HasListeners());
    EXPECT_TRUE(t.HasListener(&older));
    EXPECT_TRUE(t.HasListener(&newer));
    t.BroadcastMessage(PingMessage());
    EXPECT_EQ(mLog.Names(),
              (std::vector<std::string>{"newer", "disposer", "older", "newer", "older"}));
}

// A station class of the host that disposes of itself in its DispatchMessage
// once the base has relayed, directly or from a listener of a broadcast that
// it makes then, and goes on using its members afterwards. It must live until
// its DispatchMessage has returned, and be gone before the broadcaster that
// delivered to it goes on to its next listener.
class SelfDisposingStation : public Vorn::Station {
public:
    explicit SelfDisposingStation(const ImmutableString& inStationID) : Vorn::Station(inStationID)
    {
        StationCensus::NoteCreated(inStationID);
        mFarewell.SetReaction(
            [this](RecordingListener&, const Vorn::Message&) { DisposeOfItself(); });
        mHelper.AddListener(&mFarewell);
    }
    ~SelfDisposingStation() override { StationCensus::NoteDestroyed(GetStationID()); }

    bool mThroughItsHelper = false;
    DeliveryLog mLog;
    static std::size_t sDestroyedWhenDispatchEnded;

protected:
    void DispatchMessage(const Vorn::Message& inMessage) override
    {
        Vorn::Station::DispatchMessage(inMessage);
        if (mThroughItsHelper) {
            mHelper.BroadcastMessage(inMessage);
        } else {
            DisposeOfItself();
        }
        // The station must still live: its members are used after the disposal.
        mLog.Add("dispatched", inMessage);
        sDestroyedWhenDispatchEnded = StationCensus::Destroyed().size();
    }

private:
    void DisposeOfItself() { Registry::DisposeStation(GetStationID()); }

    RecordingListener mFarewell{"farewell", mLog};
    Vorn::Broadcaster mHelper;
};

std::size_t SelfDisposingStation::sDestroyedWhenDispatchEnded = 99;

Vorn::Station* CreateSelfDisposingStation(const ImmutableString& inStationID)
{
    return new SelfDisposingStation(inStationID);
}

struct SelfDisposalCase {
    const char* mName;
    bool mNested;  // T's broadcast is made by a listener of an outer broadcaster
    bool mThroughItsHelper;
};

class DerivedStationDisposingOfItself : public StationLifetimeTest,
                                        public ::testing::WithParamInterface<SelfDisposalCase> {};

TEST_P(DerivedStationDisposingOfItself, OutlivesItsDispatchAndIsGoneBeforeTheNextListener)
{
    Registry::RegisterStation(kS, &CreateSelfDisposingStation);
    auto* s = static_cast<SelfDisposingStation*>(Registry::FindStation(kS));
    s->mThroughItsHelper = GetParam().mThroughItsHelper;
    SelfDisposingStation::sDestroyedWhenDispatchEnded = 99;
    RecordingListener onS("onS", mLog);
    s->AddListener(&onS);

    // T delivers to S, then to "after"; with nesting, the outer broadcaster's
    // "nester" makes T's broadcast and "outerAfter" hears after it.
    Vorn::Broadcaster outer;
    Vorn::Broadcaster t;
    RecordingListener after("after", mLog);
    RecordingListener nester("nester", mLog);
    RecordingListener outerAfter("outerAfter", mLog);
    std::size_t destroyedWhenAfterHeard = 99;
    std::size_t destroyedWhenOuterAfterHeard = 99;
    after.SetReaction([&](RecordingListener&, const Vorn::Message&) {
        destroyedWhenAfterHeard = StationCensus::Destroyed().size();
    });
    outerAfter.SetReaction([&](RecordingListener&, const Vorn::Message&) {
        destroyedWhenOuterAfterHeard = StationCensus::Destroyed().size();
    });
    nester.SetReaction([&t](RecordingListener&, const Vorn::Message& inMessage) {
        t.BroadcastMessage(inMessage);
    });
    t.AddListener(&after);
    t.AddListener(s);
    outer.AddListener(&outerAfter);
    outer.AddListener(&nester);

    (GetParam().mNested ? outer : t).BroadcastMessage(PingMessage());

    EXPECT_EQ(SelfDisposingStation::sDestroyedWhenDispatchEnded, 0u);
    EXPECT_EQ(destroyedWhenAfterHeard, 1u);
    if (GetParam().mNested) {
        EXPECT_EQ(destroyedWhenOuterAfterHeard, 1u);
        EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"nester", "onS", "after", "outerAfter"}));
    } else {
        EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"onS", "after"}));
    }
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.lifetime.s"});
    EXPECT_EQ(StationCensus::DestroyingThreads(), OnlyThisThread(1));
    EXPECT_EQ(Registry::FindStation(kS), nullptr);
    EXPECT_FALSE(t.HasListener(s));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, DerivedStationDisposingOfItself,
    ::testing::Values(SelfDisposalCase{"Directly", false, false},
                      SelfDisposalCase{"DirectlyInsideAnOuterBroadcast", true, false},
                      SelfDisposalCase{"FromItsOwnBroadcast", false, true},
                      SelfDisposalCase{"FromItsOwnBroadcastInsideAnOuterBroadcast", true, true}),
    [](const ::testing::TestParamInfo<SelfDisposalCase>& inInfo) { return inInfo.param.mName; });
