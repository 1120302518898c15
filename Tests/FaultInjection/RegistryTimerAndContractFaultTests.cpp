// Factories that throw, allocation failures on the registry and timer paths,
// and contract reports that throw.
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "AllocationFaults.h"
#include "FaultWorld.h"
#include "Support/ContractCapture.h"
#include "Support/HostObject.h"

namespace FaultTest {
namespace {

namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;
using VornTest::RecordingListener;

// Makes station factories, small-block allocations, a listener and contract reports fail inside a
// library call, then checks that no lock, station or registration is left behind and that the
// library goes on working. The factory and contract cases are tables: a row holds a name and a
// function, which the parameterised test runs once under RunCaught before it inspects the world.
// The registry test and two of the timer tests walk over allocation indexes instead. Failures are
// armed in a narrow scope, because the later checks create stations and broadcast themselves.
std::atomic<bool> sFactoryThrows{false};

// The flag is read at each call, so one registered factory can fail first and succeed at the next
// lookup. It throws before new, so a failed call has made no instance for Live() to count.
Vorn::Station* CreateStationOrThrow(const ImmutableString& inStationID)
{
    if (sFactoryThrows.load()) {
        throw ListenerFailure();
    }
    return new ObservedStation(inStationID);
}

// The operations in the table are plain functions and cannot capture an identifier, so they fetch
// it here, as the registration does.
const ImmutableString& FragileStation()
{
    static const ImmutableString sStation = ImmutableString::CreateStatic("fault.fragile");
    return sStation;
}

struct FactoryCase {
    const char* mName;
    void (*mOperation)(RecordingListener& ioListener);
};

class ThrowingFactory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(ThrowingFactory, PassesToTheCallerStoresNoStationAndLeavesNoRetainRaised)
{
    FaultWorld world;
    RecordingListener listener("listener", world.mLog);
    Registry::RegisterStation(FragileStation(), &CreateStationOrThrow);
    sFactoryThrows.store(true);
    const Outcome outcome = RunCaught([&] { GetParam().mOperation(listener); });
    // Cleared before the checks, because ExpectDisposedAtOnce looks the station up and that lookup
    // has to succeed in creating it.
    sFactoryThrows.store(false);
    EXPECT_TRUE(outcome.mThrewOther) << outcome.mWhat;
    EXPECT_EQ(ObservedStation::Live(), 0);
    // For the AddListener row: the failed lookup must not have put a null station on the
    // listener's back-list.
    EXPECT_FALSE(listener.HasBroadcaster(nullptr));
    ExpectLocksFree(nullptr);
    // The station is made by the next lookup, and nobody holds it.
    ExpectDisposedAtOnce(FragileStation());
}

INSTANTIATE_TEST_SUITE_P(
    EachCaller, ThrowingFactory,
    ::testing::Values(
        FactoryCase{"FindStation",
                    [](RecordingListener&) { Registry::FindStation(FragileStation()); }},
        FactoryCase{"AddListener",
                    [](RecordingListener& ioListener) {
                        Utils::AddListener(FragileStation(), &ioListener);
                    }},
        FactoryCase{
            "BroadcastMessage",
            [](RecordingListener&) { Utils::BroadcastMessage(FragileStation(), ProbeMessage(1)); }},
        FactoryCase{"HasListeners",
                    [](RecordingListener&) { Utils::HasListeners(FragileStation()); }},
        FactoryCase{"PostOnTheMainThread",
                    [](RecordingListener&) {
                        // With false on the main thread the message is delivered at once, so the
                        // factory runs and throws inside this call and not at a later flush.
                        Utils::PostMessageToUIThread(FragileStation(), ProbeMessage(1), false);
                    }}),
    [](const ::testing::TestParamInfo<FactoryCase>& inInfo) {
        return std::string(inInfo.param.mName);
    });

TEST(RegistryUnderAllocationFailure, CreatingAStationOrAUniqueIdentifierFailsWithoutTrace)
{
    const unsigned points = ForEachAllocationFailure([](unsigned inIndex) {
        FaultWorld world;
        ImmutableString unique;
        bool created = false;
        const Outcome outcome = RunWithAllocationFailure(Allocator::kSmallBlock, inIndex, [&] {
            // The walk covers two calls, and created is set once the first has returned. A failure
            // in FindStation leaves it false with 0 live stations; one in RegisterUniqueStation
            // leaves it true with 1, since the finished station stays.
            created = Registry::FindStation(FaultWorld::StationA()) != nullptr;
            unique = Registry::RegisterUniqueStation();
        });
        EXPECT_EQ(outcome.mThrewBadAlloc, outcome.mInjected);
        EXPECT_EQ(ObservedStation::Live(), created ? 1 : 0);
        if (!outcome.Threw()) {
            EXPECT_NE(Registry::FindStation(unique), nullptr);
        }
        ExpectHealthy(FaultWorld::StationA(), {}, world.mLog);
        return outcome;
    });
    EXPECT_GT(points, 0u);
    RecordProperty("fault_points", static_cast<int>(points));
}

TEST(TimerUnderAllocationFailure, AFailureWhileFiringLeavesATimerThatFiresAgainOnceRearmed)
{
    const unsigned points = ForEachAllocationFailure([](unsigned inIndex) {
        FaultWorld world;
        Vorn::IdleCountdownTimer timer;
        RecordingListener hearer("hearer", world.mLog);
        Utils::AddListener(timer.GetStationID(), &hearer);
        // Armed before the failure is set up, so this walk covers the firing alone; arming has a
        // walk of its own below.
        timer.ArmTimer();
        Outcome outcome;
        {
            GuardedFailureCount guarded;
            outcome = RunWithAllocationFailure(Allocator::kSmallBlock, inIndex, [] {
                Utils::BroadcastMessage(Vorn::kStation_Idle, Vorn::ApplicationIdleMessage());
            });
            // A failure during the firing can show in two ways: as std::bad_alloc out of the
            // broadcast, or contained by a guarded call and counted. Without an injected failure
            // neither may show. Contained() is read while guarded still lives.
            EXPECT_EQ(outcome.mInjected, outcome.mThrewBadAlloc || guarded.Contained() == 1);
        }
        Vorn::Station* idle = Registry::FindStation(Vorn::kStation_Idle);
        if (world.mLog.CountFor("hearer") == 0) {
            // The failure may strike before or after the timer leaves the idle station. If it is
            // still attached, the next idle message fires it; if not, it has to be armed first.
            // When the hearer already has its message this is skipped, so the count is 1 on either
            // path.
            if (!idle->HasListener(&timer)) {
                timer.ArmTimer();
            }
            Utils::BroadcastMessage(Vorn::kStation_Idle, Vorn::ApplicationIdleMessage());
        }
        EXPECT_EQ(world.mLog.CountFor("hearer"), 1u) << "index " << inIndex;
        EXPECT_FALSE(idle->HasListener(&timer));
        return outcome;
    });
    EXPECT_GT(points, 0u);
    RecordProperty("fault_points", static_cast<int>(points));
}

TEST(TimerUnderAllocationFailure, AFailedArmingCanBeRepeated)
{
    const unsigned points = ForEachAllocationFailure([](unsigned inIndex) {
        FaultWorld world;
        Vorn::IdleCountdownTimer timer;
        RecordingListener hearer("hearer", world.mLog);
        Utils::AddListener(timer.GetStationID(), &hearer);
        const Outcome outcome =
            RunWithAllocationFailure(Allocator::kSmallBlock, inIndex, [&] { timer.ArmTimer(); });
        EXPECT_EQ(outcome.mThrewBadAlloc, outcome.mInjected);
        // A failed arming is repeated once, and one idle message then has to give one firing. A
        // count of 0 would mean that the failed attempt left the timer thinking it was armed.
        if (outcome.Threw()) {
            timer.ArmTimer();
        }
        Utils::BroadcastMessage(Vorn::kStation_Idle, Vorn::ApplicationIdleMessage());
        EXPECT_EQ(world.mLog.CountFor("hearer"), 1u)
            << "the timer never fires after a failed ArmTimer";
        return outcome;
    });
    EXPECT_GT(points, 0u);
    RecordProperty("fault_points", static_cast<int>(points));
}

TEST(TimerUnderListenerFailure, APassedFailureLeavesTheTimerDetachedAndAbleToFireAgain)
{
    FaultWorld world;
    Vorn::IdleCountdownTimer timer;
    RecordingListener hearer("hearer", world.mLog);
    hearer.SetReaction([](RecordingListener&, const Vorn::Message&) { throw ListenerFailure(); });
    Utils::AddListener(timer.GetStationID(), &hearer);
    timer.ArmTimer();
    {
        // kPass lets the hearer's exception travel out of the timer's firing and through the idle
        // broadcast to this caller.
        GuardedFailureCount guarded(hesk::testing::GuardedFailurePolicy::kPass);
        EXPECT_THROW(Utils::BroadcastMessage(Vorn::kStation_Idle, Vorn::ApplicationIdleMessage()),
                     ListenerFailure);
    }
    Vorn::Station* idle = Registry::FindStation(Vorn::kStation_Idle);
    EXPECT_FALSE(idle->HasListener(&timer));
    hearer.SetReaction(nullptr);
    timer.ArmTimer();
    Utils::BroadcastMessage(Vorn::kStation_Idle, Vorn::ApplicationIdleMessage());
    // The log counts the delivery that threw as well: 1 from the failed firing and 1 from the
    // firing after the second ArmTimer.
    EXPECT_EQ(world.mLog.CountFor("hearer"), 2u);
    ExpectLocksFree(idle);
    RecordProperty("fault_points", 1);
}

// One operation whose contract report throws, on station A (created) with
// listener L attached to it.
struct ContractCase {
    const char* mName;
    void (*mOperation)(Vorn::Station& ioStation, RecordingListener& ioListener);
    // Every row below sets true. For SwitchToNoStation this means that the report has to come
    // before the removal from A.
    bool mListenerStays;  // L is still on A afterwards
};

// The shared_ptr is the sole owner and ends with this function, so the weak_ptr has expired by the
// time the caller uses it. The log is declared first and so outlives the listener.
boost::weak_ptr<Vorn::Listener> ExpiredListener()
{
    VornTest::DeliveryLog log;
    auto listener = boost::make_shared<RecordingListener>("expired", log);
    return listener;
}

class ThrowingContractReport : public ::testing::TestWithParam<ContractCase> {};

TEST_P(ThrowingContractReport, LeavesTheCallerWithNoLockRetainOrHalfRegistration)
{
    FaultWorld world;
    RecordingListener listener("listener", world.mLog);
    Utils::AddListener(FaultWorld::StationA(), &listener);
    Vorn::Station* station = Registry::FindStation(FaultWorld::StationA());
    Outcome outcome;
    {
        // kThrow makes the report itself throw, and the count of 1 shows that the call reports
        // once and does not go on. The capture ends with this scope, before the checks make calls
        // of their own.
        VornTest::ContractCapture capture(VornTest::ContractCapture::Mode::kThrow);
        outcome = RunCaught([&] { GetParam().mOperation(*station, listener); });
        EXPECT_EQ(capture.Reports().size(), 1u);
    }
    EXPECT_TRUE(outcome.mThrewContract) << outcome.mWhat;
    EXPECT_EQ(ExpectConsistentRegistration(*station, {&listener}, world.mLog),
              GetParam().mListenerStays ? 1 : 0);
    // Records of expired or empty listeners go with the probe broadcast.
    EXPECT_EQ(station->HasListeners(), GetParam().mListenerStays);
    ExpectHealthy(FaultWorld::StationA(), {&listener}, world.mLog);
}

INSTANTIATE_TEST_SUITE_P(
    EachReport, ThrowingContractReport,
    ::testing::Values(
        ContractCase{"BroadcasterAddNull",
                     [](Vorn::Station& s, RecordingListener&) {
                         // The cast selects the raw-pointer overload of AddListener, apart from
                         // those for weak and safe listeners.
                         s.AddListener(static_cast<Vorn::Listener*>(nullptr));
                     },
                     true},
        ContractCase{"BroadcasterAddExpired",
                     [](Vorn::Station& s, RecordingListener&) { s.AddListener(ExpiredListener()); },
                     true},
        ContractCase{"BroadcasterAddNullInterface",
                     [](Vorn::Station& s, RecordingListener&) {
                         // A default-constructed reference refers to no object, which makes this
                         // the null case of the safe-listener overload.
                         s.AddListener(
                             Vorn::InterfaceRef<Vorn::ISafeListener, Vorn::ISafeListener>());
                     },
                     true},
        ContractCase{"BroadcasterRemoveNull",
                     [](Vorn::Station& s, RecordingListener&) {
                         s.RemoveListener(static_cast<Vorn::Listener*>(nullptr), true);
                     },
                     true},
        ContractCase{
            "BroadcasterRemoveExpired",
            [](Vorn::Station& s, RecordingListener&) { s.RemoveListener(ExpiredListener()); },
            true},
        ContractCase{"BroadcasterHasNull",
                     [](Vorn::Station& s, RecordingListener&) { s.HasListener(nullptr); }, true},
        ContractCase{"UtilsAddNull",
                     [](Vorn::Station&, RecordingListener&) {
                         // The Utils rows ignore the station they are handed and name StationA by
                         // its identifier, which leads to the same station that the test inspects.
                         Utils::AddListener(FaultWorld::StationA(),
                                            static_cast<Vorn::Listener*>(nullptr));
                     },
                     true},
        ContractCase{"UtilsAddExpired",
                     [](Vorn::Station&, RecordingListener&) {
                         Utils::AddListener(FaultWorld::StationA(), ExpiredListener());
                     },
                     true},
        ContractCase{"UtilsRemoveNull",
                     [](Vorn::Station&, RecordingListener&) {
                         Utils::RemoveListener(FaultWorld::StationA(),
                                               static_cast<Vorn::Listener*>(nullptr));
                     },
                     true},
        ContractCase{"UtilsRemoveExpired",
                     [](Vorn::Station&, RecordingListener&) {
                         Utils::RemoveListener(FaultWorld::StationA(), ExpiredListener());
                     },
                     true},
        ContractCase{"UtilsRemoveNullInterface",
                     [](Vorn::Station&, RecordingListener&) {
                         Utils::RemoveListener(
                             FaultWorld::StationA(),
                             Vorn::InterfaceRef<Vorn::ISafeListener, Vorn::ISafeListener>());
                     },
                     true},
        ContractCase{"SwitchFromNoStation",
                     [](Vorn::Station&, RecordingListener& l) {
                         Utils::SwitchStation(Vorn::kNoStation, FaultWorld::StationB(), &l);
                     },
                     true},
        ContractCase{"SwitchToNoStation",
                     [](Vorn::Station&, RecordingListener& l) {
                         Utils::SwitchStation(FaultWorld::StationA(), Vorn::kNoStation, &l);
                     },
                     true},
        ContractCase{"SwitchNullListener",
                     [](Vorn::Station&, RecordingListener&) {
                         Utils::SwitchStation(FaultWorld::StationA(), FaultWorld::StationB(),
                                              nullptr);
                     },
                     true}),
    [](const ::testing::TestParamInfo<ContractCase>& inInfo) {
        // Becomes part of the test's name, so a row's mName may hold letters, digits and
        // underscores, and no two rows may share one.
        return std::string(inInfo.param.mName);
    });

}  // namespace
}  // namespace FaultTest
