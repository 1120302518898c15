// When a subscription ends and what happens to its handler: inside its own
// delivery, on a worker while the main thread delivers, by moves, and when
// the owner it tracks goes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Support/HookRecorder.h"
#include "Support/Latch.h"
#include "Support/MainThreadScope.h"
#include "Typed/TypedSupport.h"
#include "VornMessaging.h"

namespace TypedTest {
namespace {

using Vorn::Subscription;
using Strings = std::vector<std::string>;

// The ways a subscription is ended.
enum class Ending { kDisconnect, kDestroy, kMoveOver };

const char* EndingName(Ending inEnding)
{
    switch (inEnding) {
    case Ending::kDisconnect:
        return "Disconnect";
    case Ending::kDestroy:
        return "Destroy";
    case Ending::kMoveOver:
        return "MoveOver";
    }
    return "?";
}

void PrintTo(Ending inEnding, std::ostream* outStream)
{
    *outStream << EndingName(inEnding);
}

void End(std::unique_ptr<Subscription>& ioSubscription, Ending inEnding)
{
    switch (inEnding) {
    case Ending::kDisconnect:
        ioSubscription->Disconnect();
        break;
    case Ending::kDestroy:
        ioSubscription.reset();
        break;
    case Ending::kMoveOver:
        *ioSubscription = Subscription();
        break;
    }
}

using EndingCase = std::tuple<TargetKind, Ending>;

std::string EndingCaseName(const ::testing::TestParamInfo<EndingCase>& inInfo)
{
    return std::string(TargetName(std::get<0>(inInfo.param))) +
           EndingName(std::get<1>(inInfo.param));
}

class SubscriptionEnding : public ::testing::TestWithParam<EndingCase> {
protected:
    TargetFixture mTarget{std::get<0>(GetParam())};
    const Ending mEnding = std::get<1>(GetParam());
    EventLog mLog;
};

TEST_P(SubscriptionEnding, InsideItsOwnDeliveryTheHandlerFinishesAndGoesWhenItReturns)
{
    std::unique_ptr<Subscription> self;
    // Registered first, so delivered to after the one that ends itself.
    Subscription after =
        Vorn::Subscribe(mTarget.Target(),
                        [probe = LifeProbe(mLog, "after")](const Note&) { probe.Touch("heard"); });
    self = std::make_unique<Subscription>(
        Vorn::Subscribe(mTarget.Target(), [&, probe = LifeProbe(mLog, "self")](const Note&) {
            probe.Touch("starts");
            End(self, mEnding);
            probe.Touch("ends");
        }));

    mTarget.Broadcast(Note());
    mTarget.Broadcast(Note());

    EXPECT_EQ(mLog.Events(), (Strings{"self starts", "self ends", "self destroyed", "after heard",
                                      "after heard"}));
}

TEST_P(SubscriptionEnding, OnAWorkerItWaitsForTheDeliveryInProgressBeforeTheHandlerGoes)
{
    VornTest::WaitWatch watch;
    VornTest::Latch delivering;
    auto subscription = std::make_unique<Subscription>(
        Vorn::Subscribe(mTarget.Target(), [&, probe = LifeProbe(mLog, "handler")](const Note&) {
            probe.Touch("starts");
            delivering.CountDown();
            // Until the worker is blocked at the removal's gate (or, were
            // nothing to wait for it, has already returned).
            watch.WaitForWaitersOrDone(1, 1);
            probe.Touch("ends");
        }));
    std::thread worker([&] {
        delivering.Wait();
        End(subscription, mEnding);
        mLog.Add("worker returned");
        watch.WorkerDone();
    });

    mTarget.Broadcast(Note());
    worker.join();

    EXPECT_EQ(mLog.Events(),
              (Strings{"handler starts", "handler ends", "handler destroyed", "worker returned"}));
    EXPECT_EQ(watch.Waiters(), 1u);
    EXPECT_FALSE(mTarget.TargetHasListeners());
}

INSTANTIATE_TEST_SUITE_P(
    , SubscriptionEnding,
    ::testing::Combine(::testing::Values(TargetKind::kBroadcaster, TargetKind::kStationID,
                                         TargetKind::kStationObject),
                       ::testing::Values(Ending::kDisconnect, Ending::kDestroy, Ending::kMoveOver)),
    &EndingCaseName);

class SubscriptionMoves : public ::testing::Test {
protected:
    VornTest::MainThreadScope mMainThread;
    Vorn::Broadcaster mBroadcaster;
    EventLog mLog;

    Subscription Named(const std::string& inName)
    {
        return Vorn::Subscribe(
            mBroadcaster, [probe = LifeProbe(mLog, inName)](const Note&) { probe.Touch("heard"); });
    }
};

TEST_F(SubscriptionMoves, AMovedSubscriptionDeliversOnceAndTheMovedFromOneIsEmpty)
{
    Subscription source = Named("a");
    Subscription moved(std::move(source));
    EXPECT_FALSE(source.IsConnected());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_TRUE(moved.IsConnected());
    source.Disconnect();  // nothing to end

    mBroadcaster.BroadcastMessage(Note());
    EXPECT_EQ(mLog.Events(), Strings{"a heard"});

    Subscription empty;
    EXPECT_FALSE(empty.IsConnected());
    empty.Disconnect();
}

TEST_F(SubscriptionMoves, MoveAssignmentEndsTheSubscriptionItReplaces)
{
    Subscription kept = Named("replaced");
    Subscription incoming = Named("incoming");
    kept = std::move(incoming);
    EXPECT_EQ(mLog.Events(), Strings{"replaced destroyed"});

    mBroadcaster.BroadcastMessage(Note());
    EXPECT_EQ(mLog.Events(), (Strings{"replaced destroyed", "incoming heard"}));

    Subscription& alias = kept;
    kept = std::move(alias);  // onto itself: still subscribed
    EXPECT_TRUE(kept.IsConnected());
    mBroadcaster.BroadcastMessage(Note());
    EXPECT_EQ(mLog.Events().size(), 3u);
}

TEST_F(SubscriptionMoves, SubscriptionsMovedAboutInAContainerEachDeliverOnce)
{
    std::vector<Subscription> subscriptions;
    for (int i = 0; i < 9; ++i) {
        subscriptions.push_back(Named(std::to_string(i)));  // reallocations move them
    }
    mBroadcaster.BroadcastMessage(Note());
    EXPECT_EQ(mLog.Events(), (Strings{"8 heard", "7 heard", "6 heard", "5 heard", "4 heard",
                                      "3 heard", "2 heard", "1 heard", "0 heard"}));
    subscriptions.clear();
    EXPECT_FALSE(mBroadcaster.HasListeners());
}

// Owner tracking: the handler is called while the owner lives, never after.
struct Panel {
    void OnNote(const Note&) { ++*mCalls; }
    std::shared_ptr<int> mCalls;
};

struct OwnerCase {
    const char* mName;
    // Subscribes a handler owned by a new Panel that counts into inCalls;
    // outRelease lets go of the last reference to the Panel.
    Subscription (*mSubscribe)(Subscription::Target inTarget, const std::shared_ptr<int>& inCalls,
                               std::function<void()>& outRelease);
};

template <template <class> class Shared, template <class> class Handle, bool kMember>
Subscription SubscribeOwned(Subscription::Target inTarget, const std::shared_ptr<int>& inCalls,
                            std::function<void()>& outRelease)
{
    Shared<Panel> panel(new Panel{inCalls});
    const Handle<Panel> handle(panel);
    outRelease = [panel]() mutable { panel.reset(); };
    if constexpr (kMember) {
        return Vorn::Subscribe(std::move(inTarget), &Panel::OnNote, handle);
    } else {
        return Vorn::Subscribe(
            std::move(inTarget), [inCalls](const Note&) { ++*inCalls; }, handle);
    }
}

void PrintTo(const OwnerCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class SubscriptionOwner : public ::testing::TestWithParam<OwnerCase> {
protected:
    VornTest::MainThreadScope mMainThread;
    Vorn::Broadcaster mBroadcaster;
};

TEST_P(SubscriptionOwner, HandlerIsCalledWhileTheOwnerLivesAndNeverAfter)
{
    const auto calls = std::make_shared<int>(0);
    std::function<void()> release;
    Subscription subscription = GetParam().mSubscribe(mBroadcaster, calls, release);

    mBroadcaster.BroadcastMessage(Note());
    EXPECT_EQ(*calls, 1);

    release();
    mBroadcaster.BroadcastMessage(Note());
    EXPECT_EQ(*calls, 1);
    // Still registered until it ends; ending it is as usual.
    EXPECT_TRUE(subscription.IsConnected());
    EXPECT_TRUE(mBroadcaster.HasListeners());
    subscription.Disconnect();
    EXPECT_FALSE(mBroadcaster.HasListeners());
}

INSTANTIATE_TEST_SUITE_P(
    , SubscriptionOwner,
    ::testing::Values(
        OwnerCase{"StdSharedHandler", &SubscribeOwned<std::shared_ptr, std::shared_ptr, false>},
        OwnerCase{"StdWeakHandler", &SubscribeOwned<std::shared_ptr, std::weak_ptr, false>},
        OwnerCase{"BoostSharedHandler",
                  &SubscribeOwned<boost::shared_ptr, boost::shared_ptr, false>},
        OwnerCase{"BoostWeakHandler", &SubscribeOwned<boost::shared_ptr, boost::weak_ptr, false>},
        OwnerCase{"StdSharedMember", &SubscribeOwned<std::shared_ptr, std::shared_ptr, true>},
        OwnerCase{"StdWeakMember", &SubscribeOwned<std::shared_ptr, std::weak_ptr, true>},
        OwnerCase{"BoostSharedMember", &SubscribeOwned<boost::shared_ptr, boost::shared_ptr, true>},
        OwnerCase{"BoostWeakMember", &SubscribeOwned<boost::shared_ptr, boost::weak_ptr, true>}),
    [](const ::testing::TestParamInfo<OwnerCase>& inInfo) { return inInfo.param.mName; });

TEST(SubscriptionOwnerLifetime, AnOwnerAlreadyGoneIsNeverCalled)
{
    VornTest::MainThreadScope mainThread;
    Vorn::Broadcaster broadcaster;
    int calls = 0;
    std::weak_ptr<Panel> gone = std::make_shared<Panel>();
    Subscription subscription = Vorn::Subscribe(
        broadcaster, [&calls](const Note&) { ++calls; }, gone);
    Subscription member = Vorn::Subscribe(broadcaster, &Panel::OnNote, gone);
    broadcaster.BroadcastMessage(Note());
    EXPECT_EQ(calls, 0);
}

// An owner whose subscription is its own member.
class SelfSubscribedOwner {
public:
    explicit SelfSubscribedOwner(EventLog& inLog) : mLog(inLog) {}
    ~SelfSubscribedOwner() { mLog.Add("owner destroyed"); }

    EventLog& mLog;
    const std::string mText = "text of the owner, long enough to live on the heap";
    Subscription mSubscription;
};

TEST(SubscriptionOwnerLifetime, OwnerReleasedInsideTheHandlerIsHeldUntilTheCallReturns)
{
    VornTest::MainThreadScope mainThread;
    Vorn::Broadcaster broadcaster;
    EventLog log;
    auto owner = std::make_shared<SelfSubscribedOwner>(log);
    SelfSubscribedOwner* const raw = owner.get();
    owner->mSubscription = Vorn::Subscribe(
        broadcaster,
        [&owner, raw, probe = LifeProbe(log, "handler")](const Note&) {
            owner.reset();  // the last reference outside this delivery
            probe.Touch("reads " + raw->mText.substr(0, 4));
        },
        owner);

    broadcaster.BroadcastMessage(Note());

    // The owner went when the call returned, and took its subscription with
    // it: the handler went after that, outside its own call.
    EXPECT_EQ(log.Events(),
              (Strings{"handler reads text", "owner destroyed", "handler destroyed"}));
    EXPECT_FALSE(broadcaster.HasListeners());
}

TEST(SubscriptionFailures, AHandlerThatThrowsIsContainedAndStaysSubscribed)
{
    VornTest::MainThreadScope mainThread;
    Vorn::Broadcaster broadcaster;
    int calls = 0;
    const auto owner = std::make_shared<int>(0);
    Subscription subscription = Vorn::Subscribe(
        broadcaster,
        [&calls](const Note&) {
            if (++calls == 1) {
                throw std::runtime_error("a handler failed on purpose");
            }
        },
        owner);
    broadcaster.BroadcastMessage(Note());
    broadcaster.BroadcastMessage(Note());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(owner.use_count(), 1);  // nothing of the failed call still holds it
}

// A target that is gone must not be called into. The watch flags a lock of
// any mutex inside the object's old storage, which the plain build sees as
// well as AddressSanitizer does; it can also hold one thread at the edge-lock
// section of its removal (before it takes the lock) while another acts.
class GoneTargetWatch {
public:
    // From now on a lock inside [inObject, inObject + inSize) is a call into
    // a destroyed object.
    void Arm(const void* inObject, std::size_t inSize)
    {
        mArmedAt = mLocks.Count();
        mBegin = inObject;
        mSize = inSize;
    }
    bool Touched() { return mBegin != nullptr && mLocks.LockedInside(mArmedAt, mBegin, mSize); }

    // The calling thread's first removal from a listener's back-list waits
    // there until Release.
    void HoldNextRemovalOfThisThread() { mLocks.HoldThisThread(); }
    void WaitUntilHeld() { mRemoval.WaitUntilHeld(); }
    void Release() { mRemoval.Release(); }

private:
    VornTest::LockRecorder mLocks;
    VornTest::LockRecorder::Hold& mRemoval = mLocks.HoldAt("Broadcaster::EndSubscription");
    std::size_t mArmedAt = 0;
    const void* mBegin = nullptr;
    std::size_t mSize = 0;
};

TEST(SubscriptionTargetGone, DisconnectAfterTheBroadcasterWasDestroyedTouchesNothingOfIt)
{
    VornTest::MainThreadScope mainThread;
    GoneTargetWatch watch;
    auto broadcaster = std::make_unique<Vorn::Broadcaster>();
    Subscription subscription = Vorn::Subscribe(*broadcaster, [](const Note&) {});
    watch.Arm(broadcaster.get(), sizeof(Vorn::Broadcaster));
    broadcaster.reset();

    subscription.Disconnect();

    EXPECT_FALSE(watch.Touched());
    EXPECT_FALSE(subscription.IsConnected());
}

TEST(SubscriptionTargetGone, EndedOnAWorkerWhileTheRegistryDestroysTheStationObject)
{
    VornTest::LibraryScope library;
    const hesk::utility::ImmutableString stationID = Vorn::StationId("typed.test.doomed");
    Vorn::StationRegistry::RegisterStation(stationID, nullptr);
    Vorn::Station* const station = Vorn::StationRegistry::FindStation(stationID);
    EventLog log;
    Subscription subscription = Vorn::Subscribe(
        *station, [probe = LifeProbe(log, "handler")](const Note&) { probe.Touch("heard"); });
    GoneTargetWatch watch;

    // The worker is held on its way to the removal, the registry destroys the
    // station there, and the worker goes on.
    std::thread worker([&] {
        watch.HoldNextRemovalOfThisThread();
        subscription.Disconnect();
        log.Add("worker returned");
    });
    watch.WaitUntilHeld();
    watch.Arm(station, sizeof(Vorn::Station));
    Vorn::StationRegistry::DisposeStation(stationID);
    watch.Release();
    worker.join();

    EXPECT_FALSE(watch.Touched());
    EXPECT_FALSE(subscription.IsConnected());
    EXPECT_EQ(log.Events(), (Strings{"handler destroyed", "worker returned"}));
}

// A worker subscribes by identifier while the station it was added to is
// given up (disposed of and registered again) before the subscription can see
// it: the subscription is not connected and lets its handler go. The given-up
// station still delivers on the main thread, and must no longer reach the
// listener once its handler is being destroyed.
TEST(SubscriptionTargetGone, NotConnectedAfterItsStationWasGivenUpLeavesItBeforeTheHandlerGoes)
{
    VornTest::LibraryScope library;
    const hesk::utility::ImmutableString stationID = Vorn::StationId("typed.test.given.up");
    Vorn::StationRegistry::RegisterStation(stationID, nullptr);
    Vorn::Station* const station = Vorn::StationRegistry::FindStation(stationID);

    // Holds the worker twice: at the subscription's look at the registry,
    // after its addition; and in the listener's destructor, where the
    // handler is already gone.
    VornTest::LockRecorder locks("StationRegistry::FindStation");
    VornTest::LockRecorder::Hold& atLook = locks.HoldAt("StationRegistry::FindStation");
    VornTest::LockRecorder::Hold& inDestructor = locks.HoldAt("Listener::~Listener");

    std::atomic<int> lateCalls{0};
    std::thread worker;
    Subscription late;
    bool entered = false;
    Subscription outer = Vorn::Subscribe(stationID, [&](const Note&) {
        if (entered) {
            return;  // the broadcast below
        }
        entered = true;
        worker = std::thread([&] {
            locks.HoldThisThread();
            late = Vorn::Subscribe(stationID, [&lateCalls](const Note&) { ++lateCalls; });
        });
        atLook.WaitUntilHeld();
        // In use by this broadcast, so it leaves the registry but is not
        // destroyed yet.
        Vorn::StationRegistry::DisposeStation(stationID);
        Vorn::StationRegistry::RegisterStation(stationID, nullptr);
        atLook.Release();
        inDestructor.WaitUntilHeld();
        station->BroadcastMessage(Note());
        inDestructor.Release();
    });
    // On the Station object: a broadcast by identifier would keep the station
    // registered until it ends.
    station->BroadcastMessage(Note());
    worker.join();

    EXPECT_EQ(lateCalls, 0);
    EXPECT_FALSE(late.IsConnected());
}

}  // namespace
}  // namespace TypedTest
