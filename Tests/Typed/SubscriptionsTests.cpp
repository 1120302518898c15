// The subscriptions of one object, ended together first thing in its
// destructor: what makes an owner destroyed on a worker during a delivery
// safe.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/Latch.h"
#include "Support/WaitWatch.h"
#include "Typed/TypedSupport.h"
#include "VornMessaging.h"

namespace TypedTest {
namespace {

using Strings = std::vector<std::string>;

// An owner as the guide writes one: its subscriptions declared first, its
// handler using a member declared after them, DisconnectAll first thing in
// the destructor. The handler blocks until the test lets it go on.
class Panel {
public:
    Panel(Vorn::Subscription::Target inTarget, EventLog& inLog, VornTest::Latch& outDelivering,
          VornTest::WaitWatch& inWatch)
        : mLog(inLog), mDelivering(outDelivering), mWatch(inWatch), mTitle(inLog, "title")
    {
        mSubscriptions += Vorn::Subscribe(std::move(inTarget), &Panel::OnNote, this);
    }
    ~Panel()
    {
        mSubscriptions.DisconnectAll();
        mLog.Add("destructor body");
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

private:
    void OnNote(const Note&)
    {
        mTitle.Touch("read");
        mDelivering.CountDown();
        // Until the destroying worker is blocked at the removal's gate (or,
        // were nothing to wait for it, has already returned).
        mWatch.WaitForWaitersOrDone(1, 1);
        mTitle.Touch("read again");
    }

    Vorn::Subscriptions mSubscriptions;
    EventLog& mLog;
    VornTest::Latch& mDelivering;
    VornTest::WaitWatch& mWatch;
    LifeProbe mTitle;
};

class OwnerDestroyedOnAWorker : public ::testing::TestWithParam<TargetKind> {
protected:
    TargetFixture mTarget{GetParam()};
    EventLog mLog;
};

TEST_P(OwnerDestroyedOnAWorker, WaitsForTheHandlerBeforeItsBodyAndMembersGo)
{
    VornTest::WaitWatch watch;
    VornTest::Latch delivering;
    auto panel = std::make_unique<Panel>(mTarget.Target(), mLog, delivering, watch);
    std::thread worker([&] {
        delivering.Wait();
        panel.reset();
        watch.WorkerDone();
    });

    mTarget.Broadcast(Note());
    worker.join();

    EXPECT_EQ(mLog.Events(),
              (Strings{"title read", "title read again", "destructor body", "title destroyed"}));
    EXPECT_EQ(watch.Waiters(), 1u);
    EXPECT_FALSE(mTarget.TargetHasListeners());
}

INSTANTIATE_TEST_SUITE_P(, OwnerDestroyedOnAWorker,
                         ::testing::Values(TargetKind::kBroadcaster, TargetKind::kStationID,
                                           TargetKind::kStationObject),
                         [](const ::testing::TestParamInfo<TargetKind>& inInfo) {
                             return TargetName(inInfo.param);
                         });

TEST(Subscriptions, DisconnectAllEndsEachKeptSubscriptionAndLeavesThemReusable)
{
    TargetFixture target(TargetKind::kStationID);
    EventLog log;
    Vorn::Subscriptions subscriptions;
    subscriptions += Vorn::Subscribe(target.Target(), [&log](const Note&) { log.Add("first"); });
    subscriptions.Add(
        Vorn::Subscribe(target.Target(), [&log](const Chime&) { log.Add("second"); }));
    EXPECT_EQ(subscriptions.Size(), 2u);
    target.Broadcast(Note());
    target.Broadcast(Chime());

    subscriptions.DisconnectAll();
    EXPECT_TRUE(subscriptions.Empty());
    EXPECT_FALSE(target.TargetHasListeners());
    target.Broadcast(Note());
    target.Broadcast(Chime());

    {
        Vorn::Subscriptions scoped;
        scoped += Vorn::Subscribe(target.Target(), [&log](const Note&) { log.Add("scoped"); });
        subscriptions +=
            Vorn::Subscribe(target.Target(), [&log](const Note&) { log.Add("again"); });
        target.Broadcast(Note());
    }
    target.Broadcast(Note());
    // Newest registration first.
    EXPECT_EQ(log.Events(), (Strings{"first", "second", "again", "scoped", "again"}));
}

TEST(Subscriptions, AnOwnerThatDestroysItselfInOneOfItsHandlersHearsNothingMore)
{
    TargetFixture target(TargetKind::kBroadcaster);
    EventLog log;
    struct SelfDestroying {
        Vorn::Subscriptions mSubscriptions;
    };
    auto owner = std::make_unique<SelfDestroying>();
    // The older one would hear the same broadcast after the newer one.
    owner->mSubscriptions +=
        Vorn::Subscribe(target.Target(), [&log](const Note&) { log.Add("older"); });
    owner->mSubscriptions +=
        Vorn::Subscribe(target.Target(), [&owner, probe = LifeProbe(log, "newer")](const Note&) {
            owner.reset();
            probe.Touch("returns");
        });

    target.Broadcast(Note());
    target.Broadcast(Note());
    EXPECT_EQ(log.Events(), (Strings{"newer returns", "newer destroyed"}));
}

}  // namespace
}  // namespace TypedTest
