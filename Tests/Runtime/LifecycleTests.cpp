#include <atomic>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ContractCapture.h"
#include "Support/Latch.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornFoundation/ThreadManager.h"
#include "VornMessaging.h"
#include "hesk/threads/MainThread.h"

namespace {

using hesk::utility::ImmutableString;
using VornTest::DeliveryLog;
using VornTest::RecordingListener;
namespace Messaging = Vorn::Messaging;
namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;

class LifecycleMessage : public Vorn::MessageImpl<LifecycleMessage> {};

struct PredefinedStation {
    const ImmutableString* mStationID;
    const char* mText;
};

const PredefinedStation kPredefinedStations[] = {
    {&Vorn::kStation_Idle, "vorn.idle"},
    {&Vorn::kStation_Repeat, "vorn.repeat"},
    {&Vorn::kStation_AppSuspend, "vorn.app.suspend"},
    {&Vorn::kStation_AppResume, "vorn.app.resume"},
    {&Vorn::kStation_AboutDialog, "vorn.aboutdialog"},
    {&Vorn::kStation_DirectoryChange, "vorn.directorychange"},
    {&Vorn::kStation_PanicSave, "vorn.app.panic.save"},
    {&Vorn::kStation_StatusBar, "vorn.app.status.bar"},
    {&Vorn::kStation_ColorPicker, "vorn.app.color.picker"},
    {&Vorn::kStation_LocateClip, "vorn.app.locate.clip"},
};

TEST(PredefinedStations, CarryTheirTextsAndOnlyTheNoStationIsEmpty)
{
    EXPECT_TRUE(Vorn::kNoStation.empty());
    std::set<std::uint32_t> identities;
    for (const PredefinedStation& predefined : kPredefinedStations) {
        EXPECT_STREQ(predefined.mStationID->c_str(), predefined.mText);
        EXPECT_FALSE(predefined.mStationID->empty());
        EXPECT_EQ(*predefined.mStationID, ImmutableString::CreateDynamic(predefined.mText));
        identities.insert(predefined.mStationID->GetIdentity());
    }
    EXPECT_EQ(identities.size(), std::size(kPredefinedStations));
}

TEST(Lifecycle, InitializeRegistersEveryPredefinedStationAndNotTheNoStation)
{
    VornTest::LibraryScope library;

    for (const PredefinedStation& predefined : kPredefinedStations) {
        Vorn::Station* station = Registry::FindStation(*predefined.mStationID);
        ASSERT_NE(station, nullptr) << predefined.mText;
        EXPECT_EQ(station->GetStationID(), *predefined.mStationID);
        EXPECT_EQ(typeid(*station), typeid(Vorn::Station));
    }
    EXPECT_EQ(Registry::FindStation(Vorn::kNoStation), nullptr);
}

TEST(Lifecycle, PredefinedStationCarriesTheHostsMessages)
{
    VornTest::LibraryScope library;
    DeliveryLog log;
    RecordingListener listener("listener", log);
    Utils::AddListener(Vorn::kStation_AppSuspend, &listener);

    LifecycleMessage message;
    Utils::BroadcastMessage(Vorn::kStation_AppSuspend, message);

    ASSERT_EQ(log.Deliveries().size(), 1u);
    EXPECT_EQ(log.Deliveries().front().mMessage, &message);
}

TEST(Lifecycle, FinalTerminateDestroysThePredefinedStationsAndANewInitializeMakesNewOnes)
{
    DeliveryLog log;
    RecordingListener listener("listener", log);
    Messaging::Initialize();
    Utils::AddListener(Vorn::kStation_Idle, &listener);
    // Kept only to compare with once the station is gone.
    Vorn::Broadcaster* oldStation = Registry::FindStation(Vorn::kStation_Idle);

    Messaging::Terminate();

    EXPECT_EQ(Registry::FindStation(Vorn::kStation_Idle), nullptr);
    EXPECT_FALSE(listener.HasBroadcaster(oldStation));
    EXPECT_FALSE(Utils::HasListeners(Vorn::kStation_Idle));

    Messaging::Initialize();
    Vorn::Station* newStation = Registry::FindStation(Vorn::kStation_Idle);
    ASSERT_NE(newStation, nullptr);
    EXPECT_FALSE(newStation->HasListeners());
    Messaging::Terminate();
}

TEST(Lifecycle, OnlyTheOutermostPairStartsAndStops)
{
    DeliveryLog log;
    RecordingListener listener("listener", log);
    Messaging::Initialize();
    Vorn::Station* station = Registry::FindStation(Vorn::kStation_Repeat);
    Utils::AddListener(Vorn::kStation_AppResume, &listener);

    Messaging::Initialize();
    Messaging::Terminate();

    EXPECT_EQ(Registry::FindStation(Vorn::kStation_Repeat), station);
    EXPECT_TRUE(Vorn::ThreadManager::CurrentThreadIsMainThread());
    // Posting still reaches the main thread through the same adaptor.
    std::thread worker(
        [] { Utils::PostMessageToUIThread(Vorn::kStation_AppResume, LifecycleMessage(), false); });
    worker.join();
    Utils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(log.CountFor("listener"), 1u);

    Messaging::Terminate();
    EXPECT_EQ(Registry::FindStation(Vorn::kStation_Repeat), nullptr);
}

TEST(Lifecycle, InnerInitializeOnAnotherThreadKeepsTheFirstMainThread)
{
    Messaging::Initialize();
    bool workerWasMainThread = true;
    std::thread worker([&workerWasMainThread] {
        Messaging::Initialize();
        workerWasMainThread = hesk::threads::CurrentThreadIsMainThread();
        Messaging::Terminate();
    });
    worker.join();

    EXPECT_FALSE(workerWasMainThread);
    EXPECT_TRUE(hesk::threads::CurrentThreadIsMainThread());
    EXPECT_NE(Registry::FindStation(Vorn::kStation_Idle), nullptr);
    Messaging::Terminate();
}

// An unmatched Terminate, alone or after a matched pair; the report returns
// or throws.
struct UnmatchedTerminateCase {
    const char* mName;
    bool mAfterAPair;
    VornTest::ContractCapture::Mode mMode;
};

void PrintTo(const UnmatchedTerminateCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class UnmatchedTerminate : public ::testing::TestWithParam<UnmatchedTerminateCase> {};

TEST_P(UnmatchedTerminate, IsReportedTearsNothingDownAndTheNextInitializeStartsTheLibrary)
{
    const UnmatchedTerminateCase& unmatched = GetParam();
    VornTest::MainThreadScope mainThread;
    if (unmatched.mAfterAPair) {
        Messaging::Initialize();
        Messaging::Terminate();
    }
    const ImmutableString hostStation = ImmutableString::CreateStatic("test.lifecycle.host");
    Registry::RegisterStation(hostStation, nullptr);
    Vorn::Station* station = Registry::FindStation(hostStation);

    {
        VornTest::ContractCapture reports(unmatched.mMode);
        try {
            Messaging::Terminate();
            EXPECT_EQ(unmatched.mMode, VornTest::ContractCapture::Mode::kReturn);
        } catch (const std::exception& inError) {
            EXPECT_EQ(unmatched.mMode, VornTest::ContractCapture::Mode::kThrow);
            EXPECT_TRUE(VornTest::IsContractError(inError));
        }
        const auto made = reports.Reports();
        ASSERT_EQ(made.size(), 1u);
        EXPECT_FALSE(made[0].mCondition.empty());
        EXPECT_EQ(made[0].mFunction, "Vorn::Messaging::Terminate");
        EXPECT_EQ(made[0].mSourcePath, "..\\..\\Src\\Messaging");
    }
    EXPECT_EQ(Registry::FindStation(hostStation), station);

    Messaging::Initialize();  // the count was left at 0: this one starts
    EXPECT_NE(Registry::FindStation(Vorn::kStation_Idle), nullptr);
    Messaging::Terminate();  // and this one stops, the host's station too
    EXPECT_EQ(Registry::FindStation(Vorn::kStation_Idle), nullptr);
    EXPECT_EQ(Registry::FindStation(hostStation), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    , UnmatchedTerminate,
    ::testing::Values(UnmatchedTerminateCase{"WithoutInitialize", false,
                                             VornTest::ContractCapture::Mode::kReturn},
                      UnmatchedTerminateCase{"AfterAMatchedPairReportThrows", true,
                                             VornTest::ContractCapture::Mode::kThrow}),
    [](const ::testing::TestParamInfo<UnmatchedTerminateCase>& inInfo) {
        return inInfo.param.mName;
    });

// Destroyed stations are counted so that the queued call can see them gone.
std::atomic<int> sHostStationsDestroyed{0};

class HostStation : public Vorn::Station {
public:
    using Vorn::Station::Station;
    ~HostStation() override { ++sHostStationsDestroyed; }
};

Vorn::Station* CreateHostStation(const ImmutableString& inStationID)
{
    return new HostStation(inStationID);
}

TEST(Lifecycle, QueuedCallsRunDuringTheFinalTerminateAfterEveryStationIsGone)
{
    sHostStationsDestroyed = 0;
    const ImmutableString hostStation = ImmutableString::CreateStatic("test.lifecycle.queued");
    DeliveryLog log;
    RecordingListener listener("listener", log);
    Messaging::Initialize();
    Registry::RegisterStation(hostStation, &CreateHostStation);
    Registry::FindStation(hostStation);
    Utils::AddListener(Vorn::kStation_AppSuspend, &listener);

    bool ran = false;
    bool stationsWereGone = false;
    Vorn::AsyncCallFromMainThread([&ran, &stationsWereGone, hostStation] {
        ran = true;
        stationsWereGone = sHostStationsDestroyed == 1 &&
                           Registry::FindStation(Vorn::kStation_AppSuspend) == nullptr &&
                           Registry::FindStation(hostStation) == nullptr;
    });
    Utils::PostMessageToUIThread(Vorn::kStation_AppSuspend, LifecycleMessage(), true);

    Messaging::Terminate();

    EXPECT_TRUE(ran);
    EXPECT_TRUE(stationsWereGone);
    EXPECT_EQ(log.CountFor("listener"), 0u);

    // The handle was emptied: a call made while stopped is dropped, and the
    // next start-up does not find it.
    bool droppedCallRan = false;
    Vorn::AsyncCallFromMainThread([&droppedCallRan] { droppedCallRan = true; });
    Messaging::Initialize();
    Messaging::Terminate();
    EXPECT_FALSE(droppedCallRan);
}

TEST(Lifecycle, CallsRacingTheFinalTerminateRunDuringItOrNever)
{
    Messaging::Initialize();
    constexpr int kCalls = 200;
    std::atomic<int> callsRun{0};
    VornTest::Latch workerStarted;
    std::thread worker([&callsRun, &workerStarted] {
        for (int i = 0; i < kCalls; ++i) {
            Vorn::AsyncCallFromMainThread([&callsRun] { ++callsRun; });
            if (i == 0) {
                workerStarted.CountDown();
            }
        }
    });
    workerStarted.Wait();

    // The worker reads the adaptor handle while this thread empties it.
    Messaging::Terminate();
    const int runByTerminate = callsRun;
    worker.join();

    EXPECT_GE(runByTerminate, 1);
    EXPECT_LE(runByTerminate, kCalls);
    // Nothing queued on the released adaptor runs later, anywhere.
    EXPECT_EQ(callsRun, runByTerminate);
}

}  // namespace
