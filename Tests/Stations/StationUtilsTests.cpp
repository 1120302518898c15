/*
 * Checks the StationUtils functions, which act on a station through its identifier, retaining it
 * for the length of the call and releasing it afterwards. A table runs each utility against a
 * created, a merely registered and an unregistered target, and single tests cover switching,
 * disposal during use and exceptions. A further table covers the precondition reports, once with
 * reports that return and once with reports that throw. A leaked retain is found by disposing of
 * the station at the end: it is destroyed at once only if no retain is left. The registry and
 * StationCensus are shared by the whole process, so the fixtures reset the census first and
 * terminate the registry last.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include "Stations/StationProbes.h"
#include "Support/ContractCapture.h"
#include "Support/HostObject.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace {

using hesk::utility::ImmutableString;
using StationTest::CreateCountedStation;
using StationTest::PingMessage;
using StationTest::StationCensus;
using VornTest::ContractCapture;
using VornTest::DeliveryLog;
using VornTest::HostObject;
using VornTest::RecordingListener;
namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;

const ImmutableString kTarget = ImmutableString::CreateStatic("test.utils.target");
const ImmutableString kOther = ImmutableString::CreateStatic("test.utils.other");

// What the table's rows work with: a target station in one of three states, a
// second registered station, and listeners of every kind.
enum class TargetKind { kCreated, kRegisteredNotCreated, kUnregistered };

// Built inside the test body for one row and one target state. The row's functions receive it by
// reference, so its members are public.
class UtilityFixture {
public:
    // Brings the target into the requested state. Only kCreated asks the registry for the station,
    // which is what creates it; the other two states leave the census empty until the row's call.
    explicit UtilityFixture(TargetKind inKind)
        : mKind(inKind),
          mListener("L", mLog),
          mFresh("fresh", mLog),
          mWeakListener(boost::make_shared<RecordingListener>("WL", mLog)),
          mFreshWeak(boost::make_shared<RecordingListener>("freshWeak", mLog)),
          mHost(HostObject::Create("H", mLog)),
          mFreshHost(HostObject::Create("freshHost", mLog))
    {
        StationCensus::Reset();
        // Registered without the counting factory, so a switch that creates this station adds
        // nothing to the census, and the count of one expected by the test stays a statement about
        // kTarget.
        Registry::RegisterStation(kOther, nullptr);
        if (mKind == TargetKind::kUnregistered) {
            return;
        }
        Registry::RegisterStation(kTarget, &CreateCountedStation);
        if (mKind == TargetKind::kCreated) {
            Vorn::Station* station = Registry::FindStation(kTarget);
            // The order L, WL, H is relied on by the BroadcastMessage row, which expects the
            // newest first: H, WL, L.
            station->AddListener(&mListener);
            station->AddListener(boost::weak_ptr<Vorn::Listener>(mWeakListener));
            station->AddListener(mHost);
        }
    }
    // The body runs before the members are destroyed, so the stations go while the listeners
    // registered with them still exist.
    ~UtilityFixture() { Registry::Terminate(); }

    TargetKind mKind;
    // Declared before the listeners, which are constructed with it.
    DeliveryLog mLog;
    RecordingListener mListener;
    RecordingListener mFresh;
    // The station is given only a weak pointer, so this member is what keeps the listener alive
    // for the length of the test.
    boost::shared_ptr<RecordingListener> mWeakListener;
    boost::shared_ptr<RecordingListener> mFreshWeak;
    Vorn::InterfaceRef<Vorn::ISafeListener> mHost;
    Vorn::InterfaceRef<Vorn::ISafeListener> mFreshHost;
    // Carries the answer of HasListeners from the row's call to its check.
    bool mResult = false;
};

// Goes straight to the station and not through Utils, so a row's check does not depend on a second
// utility.
void BroadcastOn(Vorn::Station& inStation)
{
    inStation.BroadcastMessage(PingMessage());
}

// One row of the table. A check left as nullptr becomes an empty function, which the test skips.
struct UtilityCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* mName;
    std::function<void(UtilityFixture&)> mCall;
    // Run on the target station when the identifier is registered.
    std::function<void(UtilityFixture&, Vorn::Station&)> mCheckStation;
    // Run whatever the target's state.
    std::function<void(UtilityFixture&)> mCheckAlways;
    // True when the call leaves a retain behind. Disposal then has to wait, and the test releases
    // the station itself.
    bool mLeavesRetained;
};

// Rows hold the name, the call, the check on the station, the check for any state and the retain
// flag. The same row runs in all three target states, so a check whose result depends on the state
// asks mKind.
const UtilityCase kUtilityCases[] = {
    {"AddListenerByPointer", [](UtilityFixture& f) { Utils::AddListener(kTarget, &f.mFresh); },
     [](UtilityFixture& f, Vorn::Station& s) {
         // The registration is recorded on both sides, so both are asked.
         EXPECT_TRUE(s.HasListener(&f.mFresh));
         EXPECT_TRUE(f.mFresh.HasBroadcaster(&s));
     },
     nullptr, false},
    {"AddListenerByWeakPointer",
     [](UtilityFixture& f) {
         Utils::AddListener(kTarget, boost::weak_ptr<Vorn::Listener>(f.mFreshWeak));
     },
     [](UtilityFixture& f, Vorn::Station& s) {
         BroadcastOn(s);
         // Delivery is the evidence here: exactly one entry, whether or not other listeners were
         // already on the station.
         EXPECT_EQ(f.mLog.CountFor("freshWeak"), 1u);
     },
     nullptr, false},
    {"AddListenerByInterface", [](UtilityFixture& f) { Utils::AddListener(kTarget, f.mFreshHost); },
     [](UtilityFixture& f, Vorn::Station& s) {
         BroadcastOn(s);
         EXPECT_EQ(f.mLog.CountFor("freshHost"), 1u);
     },
     nullptr, false},
    {"RemoveListenerByPointer",
     [](UtilityFixture& f) { Utils::RemoveListener(kTarget, &f.mListener); },
     [](UtilityFixture& f, Vorn::Station& s) {
         // On a station that was not created yet this holds from the start. What the row then
         // shows is that the call still creates the station, without a report.
         EXPECT_FALSE(s.HasListener(&f.mListener));
         EXPECT_FALSE(f.mListener.HasBroadcaster(&s));
     },
     nullptr, false},
    {"RemoveListenerByWeakPointer",
     [](UtilityFixture& f) {
         Utils::RemoveListener(kTarget, boost::weak_ptr<Vorn::Listener>(f.mWeakListener));
     },
     [](UtilityFixture& f, Vorn::Station& s) {
         BroadcastOn(s);
         EXPECT_EQ(f.mLog.CountFor("WL"), 0u);
         // L must still hear the message on the created station, which shows that only WL was
         // removed. A station created by the call itself has no listeners, so L counts 0 there.
         EXPECT_EQ(f.mLog.CountFor("L"), f.mKind == TargetKind::kCreated ? 1u : 0u);
     },
     nullptr, false},
    {"RemoveListenerByInterface",
     [](UtilityFixture& f) { Utils::RemoveListener(kTarget, f.mHost); },
     [](UtilityFixture& f, Vorn::Station& s) {
         BroadcastOn(s);
         EXPECT_EQ(f.mLog.CountFor("H"), 0u);
         EXPECT_EQ(f.mLog.CountFor("L"), f.mKind == TargetKind::kCreated ? 1u : 0u);
     },
     nullptr, false},
    {"BroadcastMessage", [](UtilityFixture&) { Utils::BroadcastMessage(kTarget, PingMessage()); },
     nullptr,
     [](UtilityFixture& f) {
         // Stays empty for the other two states: one station is created without listeners, the
         // other does not exist.
         std::vector<std::string> expected;
         if (f.mKind == TargetKind::kCreated) {
             expected = {"H", "WL", "L"};
         }
         EXPECT_EQ(f.mLog.Names(), expected);
     },
     false},
    {"HasListeners", [](UtilityFixture& f) { f.mResult = Utils::HasListeners(kTarget); }, nullptr,
     [](UtilityFixture& f) { EXPECT_EQ(f.mResult, f.mKind == TargetKind::kCreated); }, false},
    {"StopBroadcasting", [](UtilityFixture&) { Utils::StopBroadcasting(kTarget); },
     [](UtilityFixture& f, Vorn::Station& s) {
         // Added after the stop so that even a station that began without listeners has one that
         // could hear the message. Otherwise the empty log would prove nothing.
         s.AddListener(&f.mFresh);
         BroadcastOn(s);
         EXPECT_TRUE(f.mLog.Names().empty());
     },
     nullptr, false},
    {"StartBroadcasting",
     [](UtilityFixture&) {
         // Stopped first, because starting a station that already broadcasts would show no
         // difference.
         Utils::StopBroadcasting(kTarget);
         Utils::StartBroadcasting(kTarget);
     },
     [](UtilityFixture& f, Vorn::Station& s) {
         s.AddListener(&f.mFresh);
         BroadcastOn(s);
         EXPECT_EQ(f.mLog.CountFor("fresh"), 1u);
     },
     nullptr, false},
    {"RetainStation", [](UtilityFixture&) { Utils::RetainStation(kTarget); }, nullptr, nullptr,
     true},
    {"RetainThenReleaseStation",
     [](UtilityFixture&) {
         // The pair must cancel out, so the row's retain flag is false and the later disposal has
         // to act at once.
         Utils::RetainStation(kTarget);
         Utils::ReleaseStation(kTarget);
     },
     nullptr, nullptr, false},
    {"SwitchStationAway",
     [](UtilityFixture& f) { Utils::SwitchStation(kTarget, kOther, &f.mListener); },
     [](UtilityFixture& f, Vorn::Station& s) { EXPECT_FALSE(s.HasListener(&f.mListener)); },
     [](UtilityFixture& f) {
         // Holds in all three states: the listener reaches kOther even when the identifier it is
         // switched from is not registered.
         EXPECT_TRUE(Registry::FindStation(kOther)->HasListener(&f.mListener));
     },
     false},
    {"SwitchStationOnto",
     [](UtilityFixture& f) { Utils::SwitchStation(kOther, kTarget, &f.mFresh); },
     [](UtilityFixture& f, Vorn::Station& s) { EXPECT_TRUE(s.HasListener(&f.mFresh)); },
     [](UtilityFixture& f) {
         // mFresh was never on kOther, so the switch also has to work for a listener that is not
         // attached to the station it leaves.
         EXPECT_FALSE(Registry::FindStation(kOther)->HasListener(&f.mFresh));
         // For an unregistered target FindStation gives nullptr, and the listener is expected to
         // have no such broadcaster.
         EXPECT_EQ(f.mFresh.HasBroadcaster(Registry::FindStation(kTarget)),
                   f.mKind != TargetKind::kUnregistered);
     },
     false},
};

using UtilityParam = std::tuple<UtilityCase, TargetKind>;

// Joins the row's name and the state, for example "HasListeners_OnUnregistered".
std::string UtilityParamName(const ::testing::TestParamInfo<UtilityParam>& inInfo)
{
    // Indexed by the value of TargetKind, so the order must follow the enumerators.
    const char* const kKinds[] = {"Created", "RegisteredNotCreated", "Unregistered"};
    return std::string(std::get<0>(inInfo.param).mName) + "_On" +
           kKinds[static_cast<int>(std::get<1>(inInfo.param))];
}

class StationUtilsTable : public ::testing::TestWithParam<UtilityParam> {
protected:
    // Both members exist before the UtilityFixture in the test body and outlast it, so its set-up
    // and tear-down also run under the main-thread scope.
    VornTest::MainThreadScope mMainThread;
    ContractCapture mReports;
};

// Runs one row in one state. An unregistered identifier must stay without a station, a delivery or
// a report. For a registered one exactly one station must have been created, and it must be free
// to go once the row's retains are released.
TEST_P(StationUtilsTable, ActsOnRegisteredStationsAndLeavesUnregisteredIdentifiersAlone)
{
    const UtilityCase& row = std::get<0>(GetParam());
    UtilityFixture fixture(std::get<1>(GetParam()));

    row.mCall(fixture);

    if (fixture.mKind == TargetKind::kUnregistered) {
        EXPECT_TRUE(StationCensus::Created().empty());
        EXPECT_EQ(Registry::FindStation(kTarget), nullptr);
        EXPECT_TRUE(fixture.mLog.Names().empty());
    } else {
        // The retain created the station if it was not created yet.
        ASSERT_EQ(StationCensus::Created().size(), 1u);
        // Asked only after the census was checked, because FindStation creates a registered
        // station itself and would hide a utility that had failed to.
        Vorn::Station* station = Registry::FindStation(kTarget);
        ASSERT_NE(station, nullptr);
        if (row.mCheckStation) {
            row.mCheckStation(fixture, *station);
        }
    }
    if (row.mCheckAlways) {
        row.mCheckAlways(fixture);
    }
    // An unregistered identifier is no breach of contract either, so no state may cause a report.
    EXPECT_TRUE(mReports.Reports().empty());

    if (fixture.mKind != TargetKind::kUnregistered) {
        // Every retain made for the action was released: the disposal is
        // immediate unless the row keeps a retain of its own.
        Registry::DisposeStation(kTarget);
        // For the RetainStation row the count is 0 here and 1 after the release below. For the
        // other rows it is 1 already, and a retain leaked by the utility would show as 0.
        EXPECT_EQ(StationCensus::Destroyed().size(), row.mLeavesRetained ? 0u : 1u);
        if (row.mLeavesRetained) {
            Utils::ReleaseStation(kTarget);
            EXPECT_EQ(StationCensus::Destroyed().size(), 1u);
        }
    }
}

// Crosses 14 rows with three states, which gives 42 tests.
INSTANTIATE_TEST_SUITE_P(Utilities, StationUtilsTable,
                         ::testing::Combine(::testing::ValuesIn(kUtilityCases),
                                            ::testing::Values(TargetKind::kCreated,
                                                              TargetKind::kRegisteredNotCreated,
                                                              TargetKind::kUnregistered)),
                         UtilityParamName);

// Two stations that are registered but not yet created, with two listeners that write to one log.
// The first utility call that needs a station creates it.
class StationUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StationCensus::Reset();
        Registry::RegisterStation(kStationA, &CreateCountedStation);
        Registry::RegisterStation(kStationB, &CreateCountedStation);
    }
    // Runs before the members are destroyed, so the listeners outlive the stations that may still
    // refer to them.
    void TearDown() override { Registry::Terminate(); }

    const ImmutableString kStationA = ImmutableString::CreateStatic("test.utils.a");
    const ImmutableString kStationB = ImmutableString::CreateStatic("test.utils.b");
    VornTest::MainThreadScope mMainThread;
    DeliveryLog mLog;
    RecordingListener mFirst{"first", mLog};
    RecordingListener mSecond{"second", mLog};
};

TEST_F(StationUtilsTest, SwitchStationMovesOnlyTheSwitchedListener)
{
    Utils::AddListener(kStationA, &mFirst);
    Utils::AddListener(kStationA, &mSecond);

    Utils::SwitchStation(kStationA, kStationB, &mSecond);

    Utils::BroadcastMessage(kStationB, PingMessage());
    EXPECT_EQ(mLog.Names(), std::vector<std::string>{"second"});
    // Emptied so that the next broadcast is judged by its own deliveries.
    mLog.Clear();
    Utils::BroadcastMessage(kStationA, PingMessage());
    EXPECT_EQ(mLog.Names(), std::vector<std::string>{"first"});
    EXPECT_FALSE(mSecond.HasBroadcaster(Registry::FindStation(kStationA)));
}

TEST_F(StationUtilsTest, SwitchStationOntoTheSameStationKeepsTheListenerAsItsNewest)
{
    Utils::AddListener(kStationA, &mFirst);
    Utils::AddListener(kStationA, &mSecond);

    Utils::SwitchStation(kStationA, kStationA, &mFirst);

    Utils::BroadcastMessage(kStationA, PingMessage());
    // Before the switch the order would have been second, first. The reversal shows that the
    // listener was taken off and added again, not left in its place.
    EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(mFirst.HasBroadcaster(Registry::FindStation(kStationA)));
}

TEST_F(StationUtilsTest, RetainAcrossDisposalKeepsTheStationWorkingUntilTheMatchingRelease)
{
    // Taken before the disposal, so the disposal stays pending. The utilities called in between
    // retain and release the station too, and their releases must not complete it.
    Utils::RetainStation(kStationA);
    Registry::DisposeStation(kStationA);

    Utils::AddListener(kStationA, &mFirst);
    Utils::BroadcastMessage(kStationA, PingMessage());
    EXPECT_EQ(mLog.Names(), std::vector<std::string>{"first"});
    EXPECT_TRUE(Utils::HasListeners(kStationA));
    EXPECT_TRUE(StationCensus::Destroyed().empty());

    // Matches the retain at the top and is the last one, so the pending disposal happens inside
    // this call.
    Utils::ReleaseStation(kStationA);
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.utils.a"});
    EXPECT_EQ(Registry::FindStation(kStationA), nullptr);
    EXPECT_FALSE(Utils::HasListeners(kStationA));
}

TEST_F(StationUtilsTest, DisposalDuringABroadcastTakesEffectWhenTheBroadcastEnds)
{
    const ImmutableString stationA = kStationA;
    // The newest listener disposes of the station; the older one still hears
    // the message from the living station.
    mSecond.SetReaction([stationA](RecordingListener&, const Vorn::Message&) {
        // Called from within a delivery, while the broadcast holds its own retain. The station
        // must therefore survive until the last listener has been served, which the check on the
        // next line and the later "first" entry both show.
        Registry::DisposeStation(stationA);
        EXPECT_TRUE(StationCensus::Destroyed().empty());
    });
    Utils::AddListener(kStationA, &mFirst);
    Utils::AddListener(kStationA, &mSecond);
    // Kept only to compare with once the station is gone.
    Vorn::Broadcaster* station = Registry::FindStation(kStationA);

    Utils::BroadcastMessage(kStationA, PingMessage());

    EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.utils.a"});
    EXPECT_FALSE(mFirst.HasBroadcaster(station));
}

TEST_F(StationUtilsTest, BroadcastOffTheMainThreadDeliversNothingAndReleasesItsRetain)
{
    Utils::AddListener(kStationA, &mFirst);

    // Retain and release happen on the worker here. Were the release skipped along with the
    // delivery, the disposal below would stay pending and the count would be 0.
    std::thread worker([this] { Utils::BroadcastMessage(kStationA, PingMessage()); });
    worker.join();

    EXPECT_TRUE(mLog.Names().empty());
    Registry::DisposeStation(kStationA);
    EXPECT_EQ(StationCensus::Destroyed().size(), 1u);
}

TEST_F(StationUtilsTest, RetainIsReleasedWhenTheBroadcastersReportThrows)
{
    // In this mode the report leaves as an exception. It comes from the broadcaster, so the
    // utility has already retained the station by then.
    ContractCapture reports(ContractCapture::Mode::kThrow);

    // The cast picks the pointer overload; a bare nullptr would not say which AddListener is
    // meant.
    EXPECT_THROW(Utils::AddListener(kStationA, static_cast<Vorn::Listener*>(nullptr)),
                 std::exception);

    ASSERT_EQ(reports.Reports().size(), 1u);
    EXPECT_EQ(reports.Reports().front().mFunction, "Vorn::Broadcaster::AddListener");
    Registry::DisposeStation(kStationA);
    // A count of 1 shows that the retain was given back while the exception passed through.
    EXPECT_EQ(StationCensus::Destroyed().size(), 1u);
}

TEST_F(StationUtilsTest, RetainIsReleasedWhenAListenerThrowsOutOfTheBroadcast)
{
    // The test needs the listener's exception to reach the caller, so the policy is changed for
    // this one broadcast and put back straight after it. It is not tied to the fixture and would
    // otherwise carry over to later tests.
    hesk::testing::GuardedFailurePolicy previous =
        hesk::testing::SetGuardedFailurePolicy(hesk::testing::GuardedFailurePolicy::kPass);
    mFirst.SetReaction([](RecordingListener&, const Vorn::Message&) {
        throw std::runtime_error("listener failed");
    });
    Utils::AddListener(kStationA, &mFirst);

    EXPECT_THROW(Utils::BroadcastMessage(kStationA, PingMessage()), std::runtime_error);
    hesk::testing::SetGuardedFailurePolicy(previous);

    Registry::DisposeStation(kStationA);
    EXPECT_EQ(StationCensus::Destroyed().size(), 1u);
}

// Ignores the identifier it is asked for, so the station it returns never matches a record other
// than kOther's.
Vorn::Station* CreateStationNamedOther(const ImmutableString&)
{
    return new StationTest::CountedStation(kOther);
}

TEST_F(StationUtilsTest, StationOfAnotherIdentifierIsRefusedAndNoOtherRecordIsReleased)
{
    // kOther is retained by the host and its disposal pending: a release that
    // went to the station's own identifier would destroy it.
    Registry::RegisterStation(kOther, &CreateCountedStation);
    // Creates the station and holds it, so the disposal on the next line can only be left pending.
    Vorn::Station* other = Registry::RetainStation(kOther);
    Registry::DisposeStation(kOther);
    const ImmutableString misnamed = ImmutableString::CreateStatic("test.utils.misnamed");
    Registry::RegisterStation(misnamed, &CreateStationNamedOther);
    ContractCapture capture;

    // Creates the misnamed station, reports the mismatch and answers false, as for an identifier
    // without a station.
    EXPECT_FALSE(Utils::HasListeners(misnamed));

    EXPECT_EQ(capture.Conditions(),
              std::vector<std::string>{"station->GetStationID() == inStationID"});
    // The refused station is destroyed; the retained one still works.
    EXPECT_EQ(StationCensus::Destroyed(), std::vector<std::string>{"test.utils.other"});
    // The census lists stations by their own identifier, so the refused one appears above under
    // kOther's name. This check tells the two apart: the retained station is still the registered
    // one.
    EXPECT_EQ(Registry::FindStation(kOther), other);
    Utils::ReleaseStation(kOther);
    // Two entries now: the refused station and the retained one, whose pending disposal the
    // release completed.
    EXPECT_EQ(StationCensus::Destroyed().size(), 2u);
    EXPECT_EQ(Registry::FindStation(kOther), nullptr);
}

// The utilities' own precondition reports. kStationA and kStationB are
// registered but not created, so a retain shows as a created station.
struct ReportCase {
    const char* mName;
    // Receives kStationA, kStationB and a valid listener; a row replaces the argument it wants to
    // be wrong.
    std::function<void(const ImmutableString&, const ImmutableString&, Vorn::Listener*)> mCall;
    // The exact texts of the failed conditions, in the order in which the utility checks them.
    std::vector<std::string> mConditions;
    const char* mFunction;
    // Whether the call goes on to retain a station when the reports return.
    bool mGoesOnToRetain;
};

// Never pointed at an object, so lock() gives a null pointer just as for a listener that has died.
const boost::weak_ptr<Vorn::Listener> kExpired;

// Rewording a condition in the utilities means changing its text here, since the two are compared
// as strings.
const ReportCase kReportCases[] = {
    {"RemoveExpiredWeakListener",
     [](const ImmutableString& inA, const ImmutableString&, Vorn::Listener*) {
         Utils::RemoveListener(inA, kExpired);
     },
     {"inListener.lock() != NULL"},
     "Vorn::StationUtils::RemoveListener",
     true},
    {"RemoveNullListener",
     [](const ImmutableString& inA, const ImmutableString&, Vorn::Listener*) {
         Utils::RemoveListener(inA, static_cast<Vorn::Listener*>(nullptr));
     },
     {"inListener != NULL"},
     "Vorn::StationUtils::RemoveListener",
     true},
    {"RemoveNullInterface",
     [](const ImmutableString& inA, const ImmutableString&, Vorn::Listener*) {
         Utils::RemoveListener(inA, Vorn::InterfaceRef<Vorn::ISafeListener>());
     },
     {"inListener != NULL"},
     "Vorn::StationUtils::RemoveListener",
     true},
    {"SwitchFromNoStation",
     [](const ImmutableString&, const ImmutableString& inB, Vorn::Listener* inListener) {
         Utils::SwitchStation(Vorn::kNoStation, inB, inListener);
     },
     {"!inFromStationID.empty()"},
     "Vorn::StationUtils::SwitchStation",
     true},
    {"SwitchToNoStation",
     [](const ImmutableString& inA, const ImmutableString&, Vorn::Listener* inListener) {
         Utils::SwitchStation(inA, Vorn::kNoStation, inListener);
     },
     {"!inToStationID.empty()"},
     "Vorn::StationUtils::SwitchStation",
     true},
    {"SwitchNullListener",
     [](const ImmutableString& inA, const ImmutableString& inB, Vorn::Listener*) {
         // Unlike removing a null listener, switching one ends before a station is retained, so
         // the last field is false.
         Utils::SwitchStation(inA, inB, nullptr);
     },
     {"inListener != NULL"},
     "Vorn::StationUtils::SwitchStation",
     false},
    {"SwitchNothingValid",
     [](const ImmutableString&, const ImmutableString&, Vorn::Listener*) {
         // All three conditions are reported when reports return. When they throw, only the first
         // one is reached.
         Utils::SwitchStation(Vorn::kNoStation, Vorn::kNoStation, nullptr);
     },
     {"!inFromStationID.empty()", "!inToStationID.empty()", "inListener != NULL"},
     "Vorn::StationUtils::SwitchStation",
     false},
};

class StationUtilsReports : public StationUtilsTest,
                            public ::testing::WithParamInterface<ReportCase> {
protected:
    // The reports of the utilities themselves; the broadcaster's own checks
    // may follow them when the reports return.
    static std::vector<hesk::testing::ContractReport> UtilityReports(
        const ContractCapture& inCapture)
    {
        std::vector<hesk::testing::ContractReport> reports;
        for (const auto& report : inCapture.Reports()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. A report from "Vorn::Broadcaster::AddListener" is left out.
            if (report.mFunction.rfind("Vorn::StationUtils::", 0) == 0) {
                reports.push_back(report);
            }
        }
        return reports;
    }
};

TEST_P(StationUtilsReports, ReportThatReturnsLetsTheCallGoOn)
{
    ContractCapture capture(ContractCapture::Mode::kReturn);
    GetParam().mCall(kStationA, kStationB, &mFirst);

    std::vector<hesk::testing::ContractReport> reports = UtilityReports(capture);
    // An ASSERT, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(reports.size(), GetParam().mConditions.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].mCondition, GetParam().mConditions[i]);
        EXPECT_EQ(reports[i].mFunction, GetParam().mFunction);
        EXPECT_EQ(reports[i].mSourcePath, "..\\..\\Src\\StationUtils");
        EXPECT_GT(reports[i].mLine, 0);
    }
    EXPECT_EQ(!StationCensus::Created().empty(), GetParam().mGoesOnToRetain);
}

// The counterpart of the test above: the first report ends the call, so later conditions are not
// checked and no station has been created.
TEST_P(StationUtilsReports, ReportThatThrowsLeavesBeforeAnythingIsRetained)
{
    ContractCapture capture(ContractCapture::Mode::kThrow);
    try {
        GetParam().mCall(kStationA, kStationB, &mFirst);
        ADD_FAILURE() << "the report did not throw";
    } catch (const std::exception& inError) {
        EXPECT_TRUE(VornTest::IsContractError(inError));
    }

    ASSERT_EQ(capture.Reports().size(), 1u);
    EXPECT_EQ(capture.Reports().front().mCondition, GetParam().mConditions.front());
    EXPECT_TRUE(StationCensus::Created().empty());
    // Must follow the census check, because FindStation creates the station.
    EXPECT_FALSE(mFirst.HasBroadcaster(Registry::FindStation(kStationA)));
}

INSTANTIATE_TEST_SUITE_P(Preconditions, StationUtilsReports, ::testing::ValuesIn(kReportCases),
                         [](const ::testing::TestParamInfo<ReportCase>& inInfo) {
                             return inInfo.param.mName;
                         });

TEST_F(StationUtilsTest, SwitchFromNoStationStillAttachesTheListenerToTheTarget)
{
    ContractCapture capture(ContractCapture::Mode::kReturn);
    Utils::SwitchStation(Vorn::kNoStation, kStationB, &mFirst);

    // Reporting the missing source does not cancel the second half of the switch.
    EXPECT_TRUE(mFirst.HasBroadcaster(Registry::FindStation(kStationB)));
    EXPECT_EQ(capture.Conditions(), std::vector<std::string>{"!inFromStationID.empty()"});
}

}  // namespace
