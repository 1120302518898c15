// Allocation failures on the registration paths: adding listeners of each
// kind, switching stations, and a worker-thread removal that has to wait.
#include <memory>
#include <thread>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "AllocationFaults.h"
#include "FaultWorld.h"
#include "Support/HostObject.h"
#include "Support/Latch.h"

namespace FaultTest {
namespace {

namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;
using VornTest::RecordingListener;

// Fails the small-block allocations of adding, switching and removing listeners one at a time, and
// checks that a listener is afterwards either registered in full or not at all. Each walk builds a
// new world per index, arms the failure around the step under test, compares the outcome with what
// stations and listeners report, and ends in ExpectHealthy, which also disposes of the station.
// The number of points a walk covered goes into the test report as fault_points.
void RecordPoints(unsigned inPoints)
{
    ::testing::Test::RecordProperty("fault_points", static_cast<int>(inPoints));
}

TEST(AllocationFaultCounting, SeesTheAllocationsOfTheLibrary)
{
    // Without this the walks below would pass without injecting anything.
    FaultWorld world;
    RecordingListener listener("listener", world.mLog);
    // Index 1000 is meant to lie far beyond what one AddListener allocates, so the fault merely
    // counts: Seen() has to rise while Injected() stays false.
    AllocationFault fault(Allocator::kSmallBlock, 1000);
    Utils::AddListener(FaultWorld::StationA(), &listener);
    EXPECT_GT(fault.Seen(), 0u);
    EXPECT_FALSE(fault.Injected());
}

enum class ListenerKind { kRaw, kWeak, kSafe };

struct KindCase {
    ListenerKind mKind;
    const char* mName;
};

class AddListenerUnderAllocationFailure : public ::testing::TestWithParam<KindCase> {};

TEST_P(AddListenerUnderAllocationFailure, RegistersWhollyOrNotAtAllAndThrowsWhenNot)
{
    const ListenerKind kind = GetParam().mKind;
    const unsigned points = ForEachAllocationFailure([kind](unsigned inIndex) -> Outcome {
        FaultWorld world;
        // The three listeners are built before the failure is armed, so their own memory is not
        // part of the walk. The switch below registers one of them.
        RecordingListener raw("raw", world.mLog);
        auto weak = boost::make_shared<RecordingListener>("weak", world.mLog);
        auto safe = VornTest::HostObject::Create("safe", world.mLog);
        // The station is not created yet: the factory's allocations are part
        // of the walk.
        const Outcome outcome = RunWithAllocationFailure(Allocator::kSmallBlock, inIndex, [&] {
            switch (kind) {
            case ListenerKind::kRaw:
                Utils::AddListener(FaultWorld::StationA(), &raw);
                break;
            case ListenerKind::kWeak:
                Utils::AddListener(FaultWorld::StationA(), boost::weak_ptr<Vorn::Listener>(weak));
                break;
            case ListenerKind::kSafe:
                Utils::AddListener(FaultWorld::StationA(), safe);
                break;
            }
        });
        EXPECT_EQ(outcome.mThrewBadAlloc, outcome.mInjected) << "index " << inIndex;
        EXPECT_FALSE(outcome.mThrewOther || outcome.mThrewContract) << outcome.mWhat;

        // The failure is over by now. If it struck while the station was being created, this
        // lookup creates it, so the probe can be broadcast in either case.
        Vorn::Station* station = Registry::FindStation(FaultWorld::StationA());
        if (station == nullptr) {
            ADD_FAILURE() << "no station";
            return outcome;
        }
        station->BroadcastMessage(ProbeMessage(0));
        const char* name = kind == ListenerKind::kRaw    ? "raw"
                           : kind == ListenerKind::kWeak ? "weak"
                                                         : "safe";
        // After a throw the probe must not be heard; after a success it is heard once, and a count
        // of 2 would mean a double registration.
        EXPECT_EQ(world.mLog.CountFor(name), outcome.Threw() ? 0u : 1u) << "index " << inIndex;
        world.mLog.Clear();
        // ExpectHealthy works on listeners registered by raw pointer, so the weak and safe cases
        // add one now. In the raw case a failed addition leaves it unregistered, which
        // ExpectHealthy accepts as well.
        if (kind != ListenerKind::kRaw) {
            Utils::AddListener(FaultWorld::StationA(), &raw);
        }
        ExpectHealthy(FaultWorld::StationA(), {&raw}, world.mLog);
        return outcome;
    });
    EXPECT_GT(points, 0u);
    RecordPoints(points);
}

INSTANTIATE_TEST_SUITE_P(EachKind, AddListenerUnderAllocationFailure,
                         ::testing::Values(KindCase{ListenerKind::kRaw, "Raw"},
                                           KindCase{ListenerKind::kWeak, "Weak"},
                                           KindCase{ListenerKind::kSafe, "Safe"}),
                         [](const ::testing::TestParamInfo<KindCase>& inInfo) {
                             return std::string(inInfo.param.mName);
                         });

TEST(AddListenerUnderAllocationFailure, ManyAdditionsStopAtTheFailedOneAndKeepTheEarlierOnes)
{
    // Enough listeners to make the set grow by several blocks.
    constexpr int kListeners = 40;
    const unsigned points = ForEachAllocationFailure([](unsigned inIndex) {
        FaultWorld world;
        std::vector<std::unique_ptr<RecordingListener>> listeners;
        std::vector<RecordingListener*> pointers;
        for (int i = 0; i < kListeners; ++i) {
            // The raw pointers stay valid while the vector grows, because the listeners sit behind
            // unique_ptr. world is declared first and so outlives them and the log they write to.
            listeners.push_back(
                std::make_unique<RecordingListener>("l" + std::to_string(i), world.mLog));
            pointers.push_back(listeners.back().get());
        }
        Vorn::Station* station = Registry::FindStation(FaultWorld::StationA());
        int added = 0;
        const Outcome outcome = RunWithAllocationFailure(Allocator::kSmallBlock, inIndex, [&] {
            for (RecordingListener* listener : pointers) {
                station->AddListener(listener);
                // Raised after AddListener returns, so it counts completed additions. If the fifth
                // one throws, added is 4: listeners 0 to 3 have to be registered and 4 to 39 not.
                ++added;
            }
        });
        EXPECT_EQ(outcome.mThrewBadAlloc, outcome.mInjected);
        EXPECT_EQ(ExpectConsistentRegistration(*station, pointers, world.mLog), added);
        for (int i = 0; i < kListeners; ++i) {
            EXPECT_EQ(station->HasListener(pointers[i]), i < added) << i;
        }
        ExpectHealthy(FaultWorld::StationA(), pointers, world.mLog);
        return outcome;
    });
    EXPECT_GT(points, 1u);
    RecordPoints(points);
}

TEST(SwitchStationUnderAllocationFailure, LeavesTheListenerOnOneStationAtMostAndConsistent)
{
    const unsigned points = ForEachAllocationFailure([](unsigned inIndex) {
        FaultWorld world;
        RecordingListener listener("listener", world.mLog);
        Utils::AddListener(FaultWorld::StationA(), &listener);
        const Outcome outcome = RunWithAllocationFailure(Allocator::kSmallBlock, inIndex, [&] {
            // StationB has not been created yet, so its creation and the addition both belong to
            // the walk. The listener leaves StationA first, so a failure leaves it on neither
            // station: onFrom and onTo are 0 and 0, against 0 and 1 on success.
            Utils::SwitchStation(FaultWorld::StationA(), FaultWorld::StationB(), &listener);
        });
        EXPECT_EQ(outcome.mThrewBadAlloc, outcome.mInjected);
        Vorn::Station* from = Registry::FindStation(FaultWorld::StationA());
        Vorn::Station* to = Registry::FindStation(FaultWorld::StationB());
        const int onFrom = ExpectConsistentRegistration(*from, {&listener}, world.mLog);
        const int onTo = ExpectConsistentRegistration(*to, {&listener}, world.mLog);
        EXPECT_EQ(onFrom, 0) << "the removal from the first station comes before any allocation";
        EXPECT_EQ(onTo, outcome.Threw() ? 0 : 1);
        ExpectHealthy(FaultWorld::StationA(), {&listener}, world.mLog);
        ExpectHealthy(FaultWorld::StationB(), {&listener}, world.mLog);
        return outcome;
    });
    EXPECT_GT(points, 0u);
    RecordPoints(points);
}

// The gate hook is a plain function pointer with no context of its own, so it finds the latch of
// the current run here. A run sets this before it installs the hook.
VornTest::Latch* sWorkerWaits = nullptr;

// Counting stops before the latch opens, so what the main thread allocates as its broadcast goes
// on cannot use up the index meant for the removal.
void ReleaseDeliveryAtGate(const void*)
{
    // The removal got through its allocations and waits for the delivery.
    AllocationFault::StopCounting();
    sWorkerWaits->CountDown();
}

TEST(WorkerRemovalUnderAllocationFailure, ThrowsOnTheWorkerAndLeavesTheListenerRegistered)
{
    const unsigned points = ForEachAllocationFailure([](unsigned inIndex) {
        FaultWorld world;
        RecordingListener listener("listener", world.mLog);
        RecordingListener other("other", world.mLog);
        Utils::AddListener(FaultWorld::StationA(), &other);
        Utils::AddListener(FaultWorld::StationA(), &listener);
        Vorn::Station* station = Registry::FindStation(FaultWorld::StationA());
        // Grows the broadcast stack once, so the broadcast below allocates
        // nothing while the worker's removal is counted.
        station->BroadcastMessage(ProbeMessage(0));
        world.mLog.Clear();

        VornTest::Latch inDelivery;
        VornTest::Latch workerWaitsOrEnded;
        sWorkerWaits = &workerWaitsOrEnded;
        const auto previousHook = hesk::testing::SetGateWaitHook(&ReleaseDeliveryAtGate);
        // Holds the delivery open on the main thread until the removal waits at the gate or has
        // ended. The worker starts on inDelivery, so the removal meets a delivery in progress.
        listener.SetReaction([&](RecordingListener&, const Vorn::Message&) {
            inDelivery.CountDown();
            workerWaitsOrEnded.Wait();
        });
        Outcome outcome;
        std::thread worker([&] {
            inDelivery.Wait();
            outcome = RunWithAllocationFailure(Allocator::kSmallBlock, inIndex,
                                               [&] { station->RemoveListener(&listener, true); });
            // Needed when the removal throws: the hook has not run then, and without this the
            // listener would wait for ever inside the main thread's broadcast. After a successful
            // removal the hook has already opened the latch.
            workerWaitsOrEnded.CountDown();
        });
        station->BroadcastMessage(ProbeMessage(1));
        worker.join();
        hesk::testing::SetGateWaitHook(previousHook);
        listener.SetReaction(nullptr);

        EXPECT_EQ(outcome.mThrewBadAlloc, outcome.mInjected);
        EXPECT_EQ(world.mLog.CountFor("other"), 1u) << "the broadcast went on to the next listener";
        EXPECT_EQ(ExpectConsistentRegistration(*station, {&listener}, world.mLog),
                  outcome.Threw() ? 1 : 0);
        ExpectHealthy(FaultWorld::StationA(), {&listener, &other}, world.mLog);
        return outcome;
    });
    EXPECT_GT(points, 0u);
    RecordPoints(points);
}

}  // namespace
}  // namespace FaultTest
