// The lock-rank check: an acquisition out of the order of LockOrder.h ends the
// process at once, naming both locks; every order that the table allows, and
// relocks and tries, go through.
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "LockOrder.h"
#include "SpinningMutex.h"
#include "VornMessaging/Messaging.h"
#include "VornMessaging/StationRegistry.h"
#include "hesk/threads/LockRank.h"
#include "hesk/threads/RecursiveMutex.h"
#include "hesk/utility/ImmutableString.h"

namespace {

namespace LockOrder = hesk::threads::LockOrder;
using hesk::internal::SpinningMutex;
using hesk::threads::RankedMutex;
using hesk::threads::RecursiveMutex;

void BroadcasterThenRegistry()
{
    RecursiveMutex broadcaster(LockOrder::kBroadcaster);
    RecursiveMutex registry(LockOrder::kStationRegistry);
    broadcaster.Lock("Broadcaster::AddListener");
    registry.Lock("StationRegistry::FindStation");
}

void TwoBroadcasters()
{
    RecursiveMutex first(LockOrder::kBroadcaster);
    RecursiveMutex second(LockOrder::kBroadcaster);
    first.Lock("First::Lock");
    second.Lock("Second::Lock");
}

void RegistryUnderAdaptorHandle()
{
    RankedMutex handle(LockOrder::kAdaptorHandle);
    RecursiveMutex registry(LockOrder::kStationRegistry);
    std::lock_guard<RankedMutex> held(handle);
    registry.Lock("StationRegistry::RetainStation");
}

void LogSinkUnderPool()
{
    SpinningMutex pool(LockOrder::kSmallBlockPool);
    RankedMutex sink(LockOrder::kLogSink);
    std::lock_guard<SpinningMutex> held(pool);
    sink.lock();
}

// A relock of the lower lock is no new acquisition.
void RegistryAgainAfterItsLowerLockWasReleased()
{
    RecursiveMutex lifecycle(LockOrder::kLifecycle);
    RecursiveMutex registry(LockOrder::kStationRegistry);
    RecursiveMutex broadcaster(LockOrder::kBroadcaster);
    registry.Lock("StationRegistry::FindStation");
    broadcaster.Lock("Broadcaster::AddListener");
    registry.Lock("StationRegistry::FindStation");
    registry.Unlock();
    registry.Unlock();
    // The registry was released first, out of order: the broadcaster is
    // still held and the lifecycle lock must not be taken under it.
    lifecycle.Lock(nullptr);
}

void LockUnderATriedLock()
{
    RecursiveMutex broadcaster(LockOrder::kBroadcaster);
    RecursiveMutex edges(LockOrder::kRegistrationEdges);
    if (broadcaster.TryLock("Broadcaster::Try")) {
        edges.Lock("Listener::AddBroadcaster");
    }
}

// Every order that the table allows, with relocks and a try out of order.
void AllowedOrders()
{
    RecursiveMutex lifecycle(LockOrder::kLifecycle);
    RecursiveMutex registry(LockOrder::kStationRegistry);
    RecursiveMutex edges(LockOrder::kRegistrationEdges);
    RecursiveMutex broadcaster(LockOrder::kBroadcaster);
    RankedMutex sink(LockOrder::kLogSink);
    SpinningMutex pool(LockOrder::kSmallBlockPool);
    RecursiveMutex unranked;

    lifecycle.Lock(nullptr);
    registry.Lock("StationRegistry::RegisterStation");
    edges.Lock("Listener::AddBroadcaster");
    broadcaster.Lock("Broadcaster::AddListener");
    registry.Lock("StationRegistry::FindStation");  // relock, under higher ranks
    sink.lock();
    pool.lock();
    unranked.Lock("Test::Unranked");  // not checked
    unranked.Unlock();
    pool.unlock();
    sink.unlock();
    registry.Unlock();
    broadcaster.Unlock();
    // A try never waits, so out of order it is no deadlock.
    RecursiveMutex otherLifecycle(LockOrder::kLifecycle);
    if (!otherLifecycle.TryLock("Lifecycle::Try")) {
        std::exit(2);
    }
    otherLifecycle.Unlock();
    edges.Unlock();
    // With the higher locks released, they may be taken again.
    broadcaster.Lock("Broadcaster::HasListener");
    broadcaster.Unlock();
    registry.Unlock();
    lifecycle.Unlock();
    // Nothing held: any lock may come first.
    pool.lock();
    pool.unlock();
    std::exit(0);
}

// A factory runs under the registry's lock; one that starts the library takes
// the lifecycle lock under it, the reverse of what Initialize itself does.
Vorn::Station* StartingFactory(const hesk::utility::ImmutableString& inStationID)
{
    Vorn::Messaging::Initialize();
    return Vorn::StationRegistry::CreateDefaultStation(inStationID);
}

void FactoryThatStartsTheLibrary()
{
    const hesk::utility::ImmutableString id =
        hesk::utility::ImmutableString::CreateStatic("vorn.test.lockrank.starting");
    Vorn::StationRegistry::RegisterStation(id, &StartingFactory);
    Vorn::StationRegistry::FindStation(id);
}

struct OrderCase {
    const char* mName;
    void (*mTake)();
    const char* mReport;
};

class LockRank : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LockRank, AnAcquisitionOutOfOrderEndsTheProcessNamingBothLocks)
{
#ifndef HESK_LOCK_RANK_CHECK
    GTEST_SKIP() << "built without the lock-rank check";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().mTake(), GetParam().mReport);
}

INSTANTIATE_TEST_SUITE_P(
    Inversions, LockRank,
    ::testing::Values(
        OrderCase{"LowerRankUnderHigher", &BroadcasterThenRegistry,
                  "lock order violated: taking the station registry lock \\(rank 20, "
                  "\"StationRegistry::FindStation\"\\) while holding the broadcaster's lock "
                  "\\(rank 50, \"Broadcaster::AddListener\"\\)"},
        OrderCase{"TwoLocksOfOneRank", &TwoBroadcasters,
                  "taking the broadcaster's lock \\(rank 50, \"Second::Lock\"\\) while holding "
                  "the broadcaster's lock \\(rank 50, \"First::Lock\"\\)"},
        OrderCase{"RecursiveMutexUnderRankedMutex", &RegistryUnderAdaptorHandle,
                  "taking the station registry lock .* while holding the main-thread adaptor "
                  "handle lock \\(rank 72, \"no label\"\\)"},
        OrderCase{"RankedMutexUnderSpinningMutex", &LogSinkUnderPool,
                  "taking the log sink lock .* while holding the small-block pool lock"},
        OrderCase{"LowerLockAfterAnOutOfOrderRelease", &RegistryAgainAfterItsLowerLockWasReleased,
                  "taking the lifecycle lock \\(rank 10, \"no label\"\\) while holding the "
                  "broadcaster's lock"},
        OrderCase{"LibraryStartedByAStationFactory", &FactoryThatStartsTheLibrary,
                  "taking the lifecycle lock \\(rank 10, \"no label\"\\) while holding the "
                  "station registry lock \\(rank 20, \"StationRegistry::FindStation\"\\)"},
        OrderCase{"LowerLockUnderATriedLock", &LockUnderATriedLock,
                  "taking the registration-edge lock .* while holding the broadcaster's lock "
                  "\\(rank 50, \"Broadcaster::Try\"\\)"}),
    [](const ::testing::TestParamInfo<OrderCase>& inInfo) { return inInfo.param.mName; });

TEST(LockRankOrder, EveryOrderTheTableAllowsGoesThrough)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AllowedOrders(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
