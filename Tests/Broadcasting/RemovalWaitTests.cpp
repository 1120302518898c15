#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastingSupport.h"
#include "Support/Blocking.h"
#include "Support/ContractCapture.h"
#include "Support/MainThreadScope.h"
#include "VornMessaging.h"

namespace {

using BroadcastingTest::Ping;
using BroadcastingTest::Pong;
using BroadcastingTest::WaitWatch;
using VornTest::ContractCapture;
using VornTest::DeliveryLog;
using VornTest::RecordingListener;
using Names = std::vector<std::string>;

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// The target is delivered to first, then "after". A worker thread started
// from inside the target's delivery acts on the target.
class WorkerDuringDelivery {
public:
    WorkerDuringDelivery() { mBroadcaster.AddListener(&mAfter); }
    ~WorkerDuringDelivery()
    {
        if (mWorker.joinable()) {
            mWorker.join();
        }
    }

    // Starts inAction on a worker thread; the watch learns when it is done.
    void StartWorker(std::function<void()> inAction)
    {
        mWorker = std::thread([this, inAction] {
            inAction();
            mWatch.WorkerDone();
        });
    }
    void JoinWorker() { mWorker.join(); }

    VornTest::MainThreadScope mMainThread;
    DeliveryLog mLog;
    Vorn::Broadcaster mBroadcaster;
    RecordingListener mAfter{"after", mLog};
    WaitWatch mWatch;
    std::thread mWorker;
};

enum class Action { kRemoveRaw, kRemoveWeak, kDestroyRaw };

struct WaitCase {
    const char* mName;
    Action mAction;
};

class WorkerRemoval : public ::testing::TestWithParam<WaitCase>, public WorkerDuringDelivery {};

TEST_P(WorkerRemoval, ReturnsOnlyAfterTheDeliveryInProgressHasReturned)
{
    const Action action = GetParam().mAction;
    auto raw = std::make_unique<RecordingListener>("target", mLog);
    auto weak = boost::make_shared<RecordingListener>("target", mLog);
    RecordingListener* target = action == Action::kRemoveWeak ? weak.get() : raw.get();
    if (action == Action::kRemoveWeak) {
        mBroadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(weak));
    } else {
        mBroadcaster.AddListener(raw.get());
    }
    VornTest::LockRecorder labels("Broadcaster::");
    bool workerReturnedDuringDelivery = true;

    target->SetReaction([&](RecordingListener&, const Vorn::Message&) {
        StartWorker([&] {
            switch (action) {
            case Action::kRemoveRaw:
                mBroadcaster.RemoveListener(raw.get(), true);
                break;
            case Action::kRemoveWeak:
                mBroadcaster.RemoveListener(boost::weak_ptr<Vorn::Listener>(weak));
                break;
            case Action::kDestroyRaw:
                raw.reset();
                break;
            }
        });
        mWatch.WaitForWaitersOrDone(1, 1);
        workerReturnedDuringDelivery = mWatch.Done() != 0;
    });

    mBroadcaster.BroadcastMessage(Ping());
    JoinWorker();

    EXPECT_FALSE(workerReturnedDuringDelivery);
    EXPECT_EQ(mWatch.Waiters(), 1u);
    // Once let through, the removal does not lock the broadcaster again: the
    // broadcast that let it through has already forgotten it.
    const auto taken = labels.TakeLabels();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), "Broadcaster::RemoveListener1"), 1);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), "Broadcaster::RemoveListener2"), 0);
    EXPECT_EQ(mLog.Names(), (Names{"target", "after"}));
    mLog.Clear();
    mBroadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(mLog.Names(), Names{"after"});
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerRemoval,
                         ::testing::Values(WaitCase{"RemoveRaw", Action::kRemoveRaw},
                                           WaitCase{"RemoveWeak", Action::kRemoveWeak},
                                           WaitCase{"DestroyRaw", Action::kDestroyRaw}),
                         [](const ::testing::TestParamInfo<WaitCase>& inInfo) {
                             return inInfo.param.mName;
                         });

struct NoWaitCase {
    const char* mName;
    bool mRemoveServedListener;
};

class WorkerRemovalOfAnotherListener : public ::testing::TestWithParam<NoWaitCase>,
                                       public WorkerDuringDelivery {};

TEST_P(WorkerRemovalOfAnotherListener, ReturnsWithoutWaiting)
{
    RecordingListener served("served", mLog);
    RecordingListener current("current", mLog);
    RecordingListener* removed = GetParam().mRemoveServedListener ? &served : &mAfter;
    mBroadcaster.AddListener(&current);
    mBroadcaster.AddListener(&served);
    std::size_t waiters = kNever;

    current.SetReaction([&](RecordingListener&, const Vorn::Message&) {
        StartWorker([&] { mBroadcaster.RemoveListener(removed, true); });
        mWatch.WaitForWaitersOrDone(1, 1);
        waiters = mWatch.Waiters();
        JoinWorker();
    });
    mBroadcaster.BroadcastMessage(Ping());

    EXPECT_EQ(waiters, 0u);
    EXPECT_FALSE(mBroadcaster.HasListener(removed));
    EXPECT_EQ(mLog.CountFor("current"), 1u);
    EXPECT_EQ(mLog.CountFor("after"), GetParam().mRemoveServedListener ? 1u : 0u);
    EXPECT_EQ(mLog.CountFor("served"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerRemovalOfAnotherListener,
                         ::testing::Values(NoWaitCase{"AlreadyServed", true},
                                           NoWaitCase{"NotYetReached", false}),
                         [](const ::testing::TestParamInfo<NoWaitCase>& inInfo) {
                             return inInfo.param.mName;
                         });

class WorkerRemovalFixture : public ::testing::Test, public WorkerDuringDelivery {};

TEST_F(WorkerRemovalFixture, WaitsForEveryNestedDeliveryToTheListener)
{
    RecordingListener target("target", mLog);
    mBroadcaster.AddListener(&target);
    bool returnedBeforeOuterDeliveryEnded = true;

    target.SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
        if (inMessage.GetMessageID() == Ping::GetClassMessageID()) {
            mBroadcaster.BroadcastMessage(Pong());
            // The nested broadcast has finished its delivery to the target;
            // the outer one has not, so the removal still waits.
            returnedBeforeOuterDeliveryEnded = mWatch.Done() != 0;
            return;
        }
        StartWorker([&] { mBroadcaster.RemoveListener(&target, true); });
        mWatch.WaitForWaitersOrDone(1, 1);
    });
    mBroadcaster.BroadcastMessage(Ping());
    JoinWorker();

    EXPECT_FALSE(returnedBeforeOuterDeliveryEnded);
    EXPECT_EQ(mWatch.Waiters(), 1u);
    // Both broadcasts go on with the listener that followed the target.
    EXPECT_EQ(BroadcastingTest::Heard(mLog),
              (Names{"target:Ping", "target:Pong", "after:Pong", "after:Ping"}));
}

TEST_F(WorkerRemovalFixture, WaitingOnAListenerThatThrowsReturnsWhenTheFailurePasses)
{
    BroadcastingTest::GuardedFailurePolicyScope policy(hesk::testing::GuardedFailurePolicy::kPass);
    RecordingListener thrower("thrower", mLog);
    mBroadcaster.AddListener(&thrower);
    thrower.SetReaction([&](RecordingListener&, const Vorn::Message&) {
        StartWorker([&] { mBroadcaster.RemoveListener(&thrower, true); });
        mWatch.WaitForWaitersOrDone(1, 1);
        throw std::runtime_error("listener failed");
    });

    EXPECT_THROW(mBroadcaster.BroadcastMessage(Ping()), std::runtime_error);
    JoinWorker();

    EXPECT_EQ(mWatch.Waiters(), 1u);
    EXPECT_FALSE(mBroadcaster.HasListener(&thrower));
    mLog.Clear();
    mBroadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(mLog.Names(), Names{"after"});
}

// The removal returns when the delivery it waits for ends, while the broadcast
// goes on to older listeners; also when that delivery is a nested broadcast's,
// inside a delivery of the outer broadcast to another listener.
class WorkerRemovalReleasedWhenItsDeliveryEnds : public ::testing::TestWithParam<bool>,
                                                 public WorkerDuringDelivery {};

TEST_P(WorkerRemovalReleasedWhenItsDeliveryEnds, BeforeTheBroadcastReachesTheNextListener)
{
    const bool nested = GetParam();
    ContractCapture capture;
    RecordingListener target("target", mLog);
    RecordingListener trigger("trigger", mLog);
    mBroadcaster.AddListener(&target);
    mBroadcaster.AddListener(&trigger);
    const unsigned int removedDuring =
        nested ? Pong::GetClassMessageID() : Ping::GetClassMessageID();
    bool waited = false;
    bool releasedBeforeNext = false;

    trigger.SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
        if (nested && inMessage.GetMessageID() == Ping::GetClassMessageID()) {
            mBroadcaster.BroadcastMessage(Pong());
        }
    });
    target.SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
        if (inMessage.GetMessageID() != removedDuring) {
            return;
        }
        StartWorker([&] { mBroadcaster.RemoveListener(&target, true); });
        mWatch.WaitForWaitersOrDone(1, 1);
        waited = mWatch.Waiters() == 1 && mWatch.Done() == 0;
    });
    mAfter.SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
        if (inMessage.GetMessageID() != removedDuring) {
            return;
        }
        // A removal of the listener that still waited would make this one
        // report; the report comes at once, where the wait below would only
        // end at its limit.
        mBroadcaster.AddListener(&target);
        mBroadcaster.RemoveListener(&target, true);
        releasedBeforeNext =
            capture.Reports().empty() && mWatch.WaitForDoneWithin(1, std::chrono::seconds(10));
    });
    {
        // A gate left closed at the end of the delivery would hold the worker
        // for ever.
        const VornTest::Watchdog watchdog(VornTest::kBlockingBound,
                                          "the broadcast and the removal");
        mBroadcaster.BroadcastMessage(Ping());
        JoinWorker();
    }

    EXPECT_TRUE(waited);
    EXPECT_TRUE(releasedBeforeNext);
    EXPECT_EQ(
        BroadcastingTest::Heard(mLog),
        nested ? (Names{"trigger:Ping", "trigger:Pong", "target:Pong", "after:Pong", "after:Ping"})
               : (Names{"trigger:Ping", "target:Ping", "after:Ping"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerRemovalReleasedWhenItsDeliveryEnds,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& inInfo) {
                             return inInfo.param ? "InANestedBroadcast" : "InTheBroadcast";
                         });

// Removals that count deliveries of one listener that began at different
// times: each is let through only by the ends of the deliveries it counted.
TEST_F(WorkerRemovalFixture, EachWaitingRemovalIsReleasedOnlyByTheDeliveriesItCounted)
{
    ContractCapture capture;
    RecordingListener target("target", mLog);
    mBroadcaster.AddListener(&target);
    std::thread second;
    bool firstReturnedAfterNestedDelivery = true;
    bool bothWaited = false;
    bool bothReleasedBeforeNext = false;

    target.SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
        if (inMessage.GetMessageID() == Ping::GetClassMessageID()) {
            StartWorker([&] { mBroadcaster.RemoveListener(&target, true); });
            mWatch.WaitForWaitersOrDone(1, 1);
            mBroadcaster.AddListener(&target);
            mBroadcaster.BroadcastMessage(Pong());
            // The nested delivery the second removal waited for has ended; the
            // first removal never counted it. Nothing signals that a thread
            // stays blocked, so this gives a wrong release a moment to show.
            firstReturnedAfterNestedDelivery =
                mWatch.WaitForDoneWithin(1, std::chrono::milliseconds(100));
            return;
        }
        second = std::thread([&] {
            mBroadcaster.RemoveListener(&target, true);
            mWatch.WorkerDone();
        });
        mWatch.WaitForWaitersOrDone(2, 1);
        bothWaited = mWatch.Waiters() == 2 && mWatch.Done() == 0;
    });
    mAfter.SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
        if (inMessage.GetMessageID() == Ping::GetClassMessageID()) {
            bothReleasedBeforeNext = mWatch.WaitForDoneWithin(2, std::chrono::seconds(10));
        }
    });
    mBroadcaster.BroadcastMessage(Ping());
    JoinWorker();
    second.join();

    EXPECT_TRUE(bothWaited);
    EXPECT_FALSE(firstReturnedAfterNestedDelivery);
    EXPECT_TRUE(bothReleasedBeforeNext);
    ASSERT_EQ(capture.Reports().size(), 1u);
    EXPECT_EQ(capture.Reports()[0].mCondition, "mGateMap.find(inListener) == mGateMap.end()");
    EXPECT_EQ(BroadcastingTest::Heard(mLog),
              (Names{"target:Ping", "target:Pong", "after:Pong", "after:Ping"}));
    EXPECT_FALSE(mBroadcaster.HasListener(&target));
}

// A listener that removes and adds itself again inside its own delivery (what
// switching a listener onto the station it is on does) stays attached, at a
// new position, the front, while the broadcast stands at the listener before
// its old one; a worker that then removes or destroys it still waits for that
// delivery.
enum class WorkerEnd { kRemove, kDestroy };

class WorkerRemovalAfterSelfReRegistration : public ::testing::TestWithParam<WorkerEnd>,
                                             public WorkerDuringDelivery {};

TEST_P(WorkerRemovalAfterSelfReRegistration, WaitsForTheDeliveryInProgress)
{
    const bool destroy = GetParam() == WorkerEnd::kDestroy;
    auto target = std::make_unique<RecordingListener>("target", mLog);
    RecordingListener* const listener = target.get();
    RecordingListener first("first", mLog);
    mBroadcaster.AddListener(listener);
    mBroadcaster.AddListener(&first);
    bool waitedDuringDelivery = false;

    listener->SetReaction([&](RecordingListener&, const Vorn::Message&) {
        mBroadcaster.RemoveListener(listener, true);
        mBroadcaster.AddListener(listener);
        StartWorker([&] {
            if (destroy) {
                target.reset();
            } else {
                mBroadcaster.RemoveListener(listener, true);
            }
        });
        mWatch.WaitForWaitersOrDone(1, 1);
        // Nothing of the listener is touched from here on: a destroying worker
        // has already destroyed its derived part.
        waitedDuringDelivery = mWatch.Waiters() == 1 && mWatch.Done() == 0;
    });
    mBroadcaster.BroadcastMessage(Ping());
    JoinWorker();

    EXPECT_TRUE(waitedDuringDelivery);
    EXPECT_FALSE(mBroadcaster.HasListener(listener));
    EXPECT_EQ(mLog.Names(), (Names{"first", "target", "after"}));
}

// A one-shot listener removes itself inside its delivery and goes on; a
// worker's removal of it then finds no record and no gate, and still returns
// only once that delivery has ended, also while the listener is still held
// by another broadcaster. (A removal by station identifier makes the same
// removal from each station.)
enum class LateRemoval { kFromTheBroadcaster, kStillHeldElsewhere };

class WorkerRemovalAfterSelfRemoval : public ::testing::TestWithParam<LateRemoval>,
                                      public WorkerDuringDelivery {};

TEST_P(WorkerRemovalAfterSelfRemoval, WaitsForTheDeliveryStillInProgress)
{
    const LateRemoval road = GetParam();
    RecordingListener target("target", mLog);
    Vorn::Broadcaster other;
    if (road == LateRemoval::kStillHeldElsewhere) {
        other.AddListener(&target);
    }
    mBroadcaster.AddListener(&target);
    bool waitedDuringDelivery = false;

    target.SetReaction([&](RecordingListener&, const Vorn::Message&) {
        mBroadcaster.RemoveListener(&target, true);
        StartWorker([&] { mBroadcaster.RemoveListener(&target, true); });
        mWatch.WaitForWaitersOrDone(1, 1);
        // This wait sleeps at a gate in short steps, each seen as a waiter.
        waitedDuringDelivery = mWatch.Waiters() >= 1 && mWatch.Done() == 0;
    });
    mBroadcaster.BroadcastMessage(Ping());
    JoinWorker();

    EXPECT_TRUE(waitedDuringDelivery);
    EXPECT_FALSE(mBroadcaster.HasListener(&target));
    EXPECT_EQ(other.HasListener(&target), road == LateRemoval::kStillHeldElsewhere);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerRemovalAfterSelfRemoval,
                         ::testing::Values(LateRemoval::kFromTheBroadcaster,
                                           LateRemoval::kStillHeldElsewhere));

// The listener moved to another broadcaster inside its delivery; a worker that
// destroys it then (with or without removing it first) waits in the destructor
// until the delivery through the first broadcaster has ended.
class WorkerDestructionAfterMove : public ::testing::TestWithParam<bool>,
                                   public WorkerDuringDelivery {};

TEST_P(WorkerDestructionAfterMove, WaitsForTheDeliveryThroughTheBroadcasterItLeft)
{
    const bool removeFirst = GetParam();
    Vorn::Broadcaster other;
    auto target = std::make_unique<RecordingListener>("target", mLog);
    RecordingListener* const listener = target.get();
    mBroadcaster.AddListener(listener);
    bool waitedDuringDelivery = false;

    listener->SetReaction([&](RecordingListener&, const Vorn::Message&) {
        mBroadcaster.RemoveListener(listener, true);
        other.AddListener(listener);
        StartWorker([&] {
            if (removeFirst) {
                other.RemoveListener(listener, true);
            }
            target.reset();
        });
        mWatch.WaitForWaitersOrDone(1, 1);
        waitedDuringDelivery = mWatch.Waiters() >= 1 && mWatch.Done() == 0;
    });
    mBroadcaster.BroadcastMessage(Ping());
    JoinWorker();

    EXPECT_TRUE(waitedDuringDelivery);
    EXPECT_FALSE(other.HasListeners());
    EXPECT_EQ(mLog.Names(), (Names{"target", "after"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerRemovalAfterSelfReRegistration,
                         ::testing::Values(WorkerEnd::kRemove, WorkerEnd::kDestroy),
                         [](const ::testing::TestParamInfo<WorkerEnd>& inInfo) {
                             return inInfo.param == WorkerEnd::kDestroy ? "Destroy" : "Remove";
                         });

INSTANTIATE_TEST_SUITE_P(Cases, WorkerDestructionAfterMove, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& inInfo) {
                             return inInfo.param ? "RemovedFirst" : "DestroyedOnly";
                         });

// A listener registered again and removed again on a worker thread while an
// earlier worker-thread removal of it still waits: each removal keeps a gate
// of its own, and the delivery they both wait for opens both.
class RepeatedRemoval : public ::testing::TestWithParam<ContractCapture::Mode>,
                        public WorkerDuringDelivery {};

TEST_P(RepeatedRemoval, NeitherRemovalWaitsForever)
{
    const bool reportsThrow = GetParam() == ContractCapture::Mode::kThrow;
    ContractCapture capture(GetParam());
    auto target = boost::make_shared<RecordingListener>("target", mLog);
    const boost::weak_ptr<Vorn::Listener> weak(target);
    mBroadcaster.AddListener(weak);
    std::thread second;
    bool acted = false;
    bool secondThrew = false;
    std::size_t doneDuringDelivery = kNever;

    target->SetReaction([&](RecordingListener&, const Vorn::Message&) {
        if (acted) {
            return;
        }
        acted = true;
        StartWorker([&] { mBroadcaster.RemoveListener(weak); });
        mWatch.WaitForWaitersOrDone(1, 1);
        mBroadcaster.AddListener(weak);
        second = std::thread([&] {
            try {
                mBroadcaster.RemoveListener(weak);
            } catch (const std::exception& inError) {
                secondThrew = VornTest::IsContractError(inError);
            }
            mWatch.WorkerDone();
        });
        if (reportsThrow) {
            mWatch.WaitForWaitersOrDone(kNever, 1);
        } else {
            mWatch.WaitForWaitersOrDone(2, 1);
        }
        doneDuringDelivery = mWatch.Done();
    });
    mBroadcaster.BroadcastMessage(Ping());
    JoinWorker();
    second.join();

    const auto reports = capture.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].mCondition, "mGateMap.find(inListener) == mGateMap.end()");
    EXPECT_EQ(reports[0].mFunction, "Vorn::Broadcaster::RemoveListener");
    EXPECT_EQ(reports[0].mSourcePath, "..\\..\\Src\\Broadcaster");
    EXPECT_EQ(secondThrew, reportsThrow);
    // Only the throwing second removal is done before the delivery ends.
    EXPECT_EQ(doneDuringDelivery, reportsThrow ? 1u : 0u);
    EXPECT_EQ(mWatch.Waiters(), reportsThrow ? 1u : 2u);
    EXPECT_EQ(mLog.Names(), (Names{"target", "after"}));

    // A throwing report left the registration made again in place.
    mLog.Clear();
    mBroadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(mLog.Names(), reportsThrow ? (Names{"target", "after"}) : Names{"after"});
}

INSTANTIATE_TEST_SUITE_P(ReportModes, RepeatedRemoval,
                         ::testing::Values(ContractCapture::Mode::kReturn,
                                           ContractCapture::Mode::kThrow),
                         [](const ::testing::TestParamInfo<ContractCapture::Mode>& inInfo) {
                             return inInfo.param == ContractCapture::Mode::kThrow ? "Throws"
                                                                                  : "Returns";
                         });

}  // namespace
