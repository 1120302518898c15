// What the registry does with a station while a StationUtils action, here the
// delivery of a posted message, has it claimed: a disposal asked for in the
// middle of it stays pending (the station stays registered and findable) and
// takes effect when the action ends; a Terminate lets the station go, but it
// is destroyed only once the action has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Support/ContractCapture.h"
#include "Support/HookRecorder.h"
#include "Support/Latch.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornFoundation/ThreadManager.h"
#include "VornMessaging.h"

namespace StationClaimTest {

using hesk::utility::ImmutableString;
namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;

const ImmutableString kX = ImmutableString::CreateStatic("test.claim.x");

class ClaimMessage : public Vorn::MessageImpl<ClaimMessage> {};

// Counts the stations made and destroyed, and whether every destruction ran
// on the main thread.
struct Census {
    static std::atomic<int> sCreated;
    static std::atomic<int> sDestroyed;
    static std::atomic<int> sDestroyedOffMainThread;

    static void Reset()
    {
        sCreated = 0;
        sDestroyed = 0;
        sDestroyedOffMainThread = 0;
    }
};
std::atomic<int> Census::sCreated{0};
std::atomic<int> Census::sDestroyed{0};
std::atomic<int> Census::sDestroyedOffMainThread{0};

class CountedStation : public Vorn::Station {
public:
    explicit CountedStation(const ImmutableString& inStationID) : Vorn::Station(inStationID)
    {
        ++Census::sCreated;
    }
    ~CountedStation() override
    {
        ++Census::sDestroyed;
        if (!Vorn::ThreadManager::CurrentThreadIsMainThread()) {
            ++Census::sDestroyedOffMainThread;
        }
    }
};

Vorn::Station* CreateCountedStation(const ImmutableString& inStationID)
{
    return new CountedStation(inStationID);
}

// What the newest listener does inside the delivery, and what the host does
// before the post and after the flush.
struct ClaimCase {
    const char* mName;
    bool mHostRetainsFirst;  // StationUtils::RetainStation before the post
    bool mDisposeFirst;      // and DisposeStation, which is then pending
    std::function<void()> mDuringDelivery;
    bool mFoundAfterAction;    // FindStation inside the delivery, after the action
    int mDestroyedAfterFlush;  // stations destroyed once the delivery has ended
    bool mFoundAfterFlush;
    bool mHostReleasesLast;  // the host's StationUtils::ReleaseStation then destroys it
};

void PrintTo(const ClaimCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

const ClaimCase kClaimCases[] = {
    {"DisposedByTheListener", false, false, [] { Registry::DisposeStation(kX); }, true, 1, false,
     false},
    {"DisposedOnAWorker", false, false,
     [] { std::thread([] { Registry::DisposeStation(kX); }).join(); }, true, 1, false, false},
    {"DisposedAndRegisteredAgain", false, false,
     [] {
         Registry::DisposeStation(kX);
         // The record is still there, pending: this registration is ignored,
         // and the record goes with its station when the delivery ends.
         Registry::RegisterStation(kX, &CreateCountedStation);
     },
     true, 1, false, false},
    {"DisposedWhileTheHostRetains", true, false, [] { Registry::DisposeStation(kX); }, true, 0,
     true, true},
    {"HostsLastReleaseDuringTheDelivery", true, true, [] { Utils::ReleaseStation(kX); }, true, 1,
     false, false},
    {"HostsLastReleaseOnAWorker", true, true,
     [] { std::thread([] { Utils::ReleaseStation(kX); }).join(); }, true, 1, false, false},
    {"RegistryTerminated", false, false, [] { Registry::Terminate(); }, false, 1, false, false},
};

class StationClaimDuringPostedDelivery : public ::testing::TestWithParam<ClaimCase> {
protected:
    void SetUp() override
    {
        Census::Reset();
        Registry::RegisterStation(kX, &CreateCountedStation);
        Utils::AddListener(kX, &mOlder);
        Utils::AddListener(kX, &mActor);
    }
    void TearDown() override
    {
        Utils::RemoveListener(kX, &mActor);
        Utils::RemoveListener(kX, &mOlder);
        Registry::DisposeStation(kX);
    }

    VornTest::LibraryScope mLibrary;
    VornTest::ContractCapture mReports;
    VornTest::DeliveryLog mLog;
    VornTest::RecordingListener mOlder{"older", mLog};
    VornTest::RecordingListener mActor{"actor", mLog};
};

TEST_P(StationClaimDuringPostedDelivery, DisposalWaitsForTheEndOfTheDelivery)
{
    const ClaimCase& row = GetParam();
    Vorn::Station* const station = Registry::FindStation(kX);
    ASSERT_NE(station, nullptr);
    if (row.mHostRetainsFirst) {
        Utils::RetainStation(kX);
    }
    if (row.mDisposeFirst) {
        Registry::DisposeStation(kX);
    }
    bool foundInside = false;
    int destroyedInside = -1;
    mActor.SetReaction([&](VornTest::RecordingListener&, const Vorn::Message&) {
        row.mDuringDelivery();
        foundInside = Registry::FindStation(kX) == station;
        destroyedInside = Census::sDestroyed;
    });

    std::thread([] { Utils::PostMessageToUIThread(kX, ClaimMessage(), false); }).join();
    Utils::FlushPostedMessagesOnUIThread();

    EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"actor", "older"}))
        << "the station works on to the end of the delivery";
    EXPECT_EQ(foundInside, row.mFoundAfterAction);
    EXPECT_EQ(destroyedInside, 0);
    EXPECT_EQ(Census::sDestroyed, row.mDestroyedAfterFlush);
    EXPECT_EQ(Registry::FindStation(kX) != nullptr, row.mFoundAfterFlush);
    if (row.mHostReleasesLast) {
        Utils::ReleaseStation(kX);
        EXPECT_EQ(Census::sDestroyed, 1);
        EXPECT_EQ(Registry::FindStation(kX), nullptr);
    }
    // Destroyed on the main thread, also where the last claim went elsewhere.
    Utils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(Census::sDestroyedOffMainThread, 0);
    EXPECT_EQ(Census::sCreated, 1);
    EXPECT_TRUE(mReports.Reports().empty());
    mActor.SetReaction(nullptr);
}

INSTANTIATE_TEST_SUITE_P(, StationClaimDuringPostedDelivery, ::testing::ValuesIn(kClaimCases),
                         [](const ::testing::TestParamInfo<ClaimCase>& inInfo) {
                             return std::string(inInfo.param.mName);
                         });

// Claims nested deeper than a station counts in its own state: the deepest
// of them are retains of the registry, and the disposal still waits for the
// outermost, whichever kind it is.
TEST(StationClaimNesting, DisposalInsideDeeplyNestedActionsWaitsForTheOutermost)
{
    VornTest::LibraryScope library;
    Census::Reset();
    Registry::RegisterStation(kX, &CreateCountedStation);
    VornTest::DeliveryLog log;
    VornTest::RecordingListener nester("nester", log);
    constexpr int kDepth = 1100;
    int depth = 0;
    bool foundAtTheBottom = false;
    int destroyedBeforeTheEnd = -1;
    nester.SetReaction([&](VornTest::RecordingListener&, const Vorn::Message& inMessage) {
        const int level = ++depth;
        if (level < kDepth) {
            Utils::BroadcastMessage(kX, inMessage);
            if (level == 1) {
                destroyedBeforeTheEnd = Census::sDestroyed;
            }
            return;
        }
        Registry::DisposeStation(kX);
        foundAtTheBottom = Registry::FindStation(kX) != nullptr;
    });
    Utils::AddListener(kX, &nester);

    Utils::BroadcastMessage(kX, ClaimMessage());

    EXPECT_EQ(depth, kDepth);
    EXPECT_TRUE(foundAtTheBottom);
    EXPECT_EQ(destroyedBeforeTheEnd, 0);
    EXPECT_EQ(Census::sDestroyed, 1);
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
    nester.SetReaction(nullptr);
}

// Workers claim and release the station without pause while the main thread
// disposes of it and registers it again: every station made is destroyed
// exactly once, on the main thread, and none while a worker has it claimed
// (the sanitizer builds see that).
TEST(StationClaimRace, StationsDisposedWhileWorkersClaimThemAreEachDestroyedOnce)
{
    VornTest::LibraryScope library;
    Census::Reset();
    constexpr int kWorkers = 4;
    constexpr int kRounds = 300;
    std::atomic<bool> stop{false};
    VornTest::Latch started(kWorkers);
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&] {
            started.CountDown();
            while (!stop.load(std::memory_order_acquire)) {
                Utils::StartBroadcasting(kX);
                static_cast<void>(Utils::HasListeners(kX));
            }
        });
    }
    started.Wait();
    for (int round = 0; round < kRounds; ++round) {
        // Ignored while the previous station's disposal is pending; that
        // record may also go between these calls, with the last claim on it.
        Registry::RegisterStation(kX, &CreateCountedStation);
        static_cast<void>(Registry::FindStation(kX));
        Registry::DisposeStation(kX);
        if (round % 16 == 0) {
            Utils::FlushPostedMessagesOnUIThread();
        }
    }
    stop.store(true, std::memory_order_release);
    for (std::thread& worker : workers) {
        worker.join();
    }
    Utils::FlushPostedMessagesOnUIThread();

    // A registration while the last station's disposal is still pending is
    // ignored, so fewer may have been made than rounds run.
    EXPECT_GE(Census::sCreated, 1);
    EXPECT_EQ(Census::sDestroyed.load(), Census::sCreated.load());
    EXPECT_EQ(Census::sDestroyedOffMainThread, 0);
    EXPECT_EQ(Registry::FindStation(kX), nullptr);
}

// A worker's hold given back with nothing else between it and the main
// thread: the worker stops inside its action (at the station's lock) while
// the main thread lets the station go, and again once it has given the hold
// back, before it takes the registry's lock, while the main thread finds the
// station unused and destroys it. Only the hold's release then orders the
// worker's use of the station before the destruction, which ThreadSanitizer
// checks.
TEST(StationClaimRace, StationLetGoDuringAWorkersActionIsDestroyedAfterTheActionsLastUse)
{
    VornTest::MainThreadScope mainThread;
    Census::Reset();
    Registry::RegisterStation(kX, &CreateCountedStation);
    static_cast<void>(Registry::FindStation(kX));

    VornTest::LockRecorder locks("StationRegistry::");
    VornTest::LockRecorder::Hold& inAction = locks.HoldAt("Broadcaster::HasListener");
    VornTest::LockRecorder::Hold& released = locks.HoldAt("StationRegistry::ReleaseStation");
    std::thread worker([&locks] {
        locks.HoldThisThread();
        static_cast<void>(Utils::HasListeners(kX));
    });
    inAction.WaitUntilHeld();
    Registry::Terminate();
    EXPECT_EQ(Census::sDestroyed, 0);
    inAction.Release();
    // Each disposal on the main thread destroys the stations that it finds let
    // go and unused.
    while (Census::sDestroyed.load() == 0) {
        Registry::DisposeStation(Registry::RegisterUniqueStation());
        std::this_thread::yield();
    }
    released.Release();
    worker.join();

    EXPECT_EQ(Census::sDestroyed, 1);
    EXPECT_EQ(Census::sDestroyedOffMainThread, 0);
}

}  // namespace StationClaimTest
