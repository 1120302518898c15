/*
 * Checks which listeners a broadcast reaches, in what order and how often, while listeners are
 * added, removed, destroyed or throw in the middle of it. The tests register named listeners with
 * a Broadcaster, send messages, and compare the names collected in a DeliveryLog with a list
 * written out in full, so a skipped, repeated or misplaced delivery shows. The newest listener is
 * reached first, so listeners are added in the reverse of the order wanted. Reactions are run from
 * inside a delivery and make the changes there. The failure tests swap the failure handler or
 * policy and put the previous one back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "BroadcastingSupport.h"
#include "Support/Blocking.h"
#include "Support/HostObject.h"
#include "Support/MainThreadScope.h"
#include "VornMessaging.h"
#include "hesk/config/ErrorManager.h"

namespace {

using BroadcastingTest::Heard;
using BroadcastingTest::Ping;
using BroadcastingTest::Pong;
using VornTest::DeliveryLog;
using VornTest::HostObject;
using VornTest::RecordingListener;
using Names = std::vector<std::string>;

// Listeners a, b, c, delivered in that order; d is spare. b runs the case's
// action once, inside its delivery of the first Ping.
class Reentrancy;
// The action receives the whole fixture, so it can reach the broadcaster and the four listeners.
// Both lists belong to Ping broadcasts; a Pong appears in them only when the action sends one from
// inside.
struct ReentrancyCase {
    const char* mName;
    std::function<void(Reentrancy&)> mAction;
    Names mFirstPing;   // everything heard during the first broadcast
    Names mSecondPing;  // everything heard during the next one
};

class Reentrancy : public ::testing::TestWithParam<ReentrancyCase> {
public:
    // Added c, b, a to be delivered a, b, c. When b acts, a has already been reached and c is
    // still to come, so a case can change the set on either side of the running position.
    Reentrancy()
    {
        mBroadcaster.AddListener(mC.get());
        mBroadcaster.AddListener(mB.get());
        mBroadcaster.AddListener(mA.get());
        mB->SetReaction([this](RecordingListener&, const Vorn::Message&) {
            // b also hears a nested Pong and the second Ping. The flag is set before the action
            // runs, because the action of BroadcastsAgain would otherwise start itself again from
            // within its own Pong without end.
            if (!mActed) {
                mActed = true;
                GetParam().mAction(*this);
            }
        });
    }

    // Members are destroyed in reverse order, so the listeners go first, while the broadcaster
    // they are registered with and the log they write to still exist.
    VornTest::MainThreadScope mMainThread;
    DeliveryLog mLog;
    Vorn::Broadcaster mBroadcaster;
    std::unique_ptr<RecordingListener> mA = std::make_unique<RecordingListener>("a", mLog);
    std::unique_ptr<RecordingListener> mB = std::make_unique<RecordingListener>("b", mLog);
    std::unique_ptr<RecordingListener> mC = std::make_unique<RecordingListener>("c", mLog);
    std::unique_ptr<RecordingListener> mD = std::make_unique<RecordingListener>("d", mLog);
    bool mActed = false;
};

TEST_P(Reentrancy, DeliversExactlyWhatTheRulesGiveNothingSkippedNothingTwice)
{
    // A listener destroyed inside its own delivery must not wait for it.
    const VornTest::Watchdog watchdog(VornTest::kBlockingBound, "the broadcasts");
    mBroadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(Heard(mLog), GetParam().mFirstPing);
    // Emptied so that the second comparison sees only the second broadcast, which shows the set of
    // listeners that the action left behind.
    mLog.Clear();
    mBroadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(Heard(mLog), GetParam().mSecondPing);
}

// The first list shows how the running broadcast adapts, the second what remains registered. For
// example, d is added in front of a, behind the running position, so it is missing from the first
// list and leads the second. Removing a shifts the listeners after it, yet c is still heard
// exactly once. The case name becomes part of the test name, so it must be unique and hold only
// characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reentrancy,
    ::testing::Values(
        ReentrancyCase{"AddsAListener",
                       [](Reentrancy& inT) { inT.mBroadcaster.AddListener(inT.mD.get()); },
                       {"a:Ping", "b:Ping", "c:Ping"},
                       {"d:Ping", "a:Ping", "b:Ping", "c:Ping"}},
        ReentrancyCase{"RemovesTheFollowingListener",
                       [](Reentrancy& inT) { inT.mBroadcaster.RemoveListener(inT.mC.get(), true); },
                       {"a:Ping", "b:Ping"},
                       {"a:Ping", "b:Ping"}},
        ReentrancyCase{"RemovesThePrecedingListener",
                       [](Reentrancy& inT) { inT.mBroadcaster.RemoveListener(inT.mA.get(), true); },
                       {"a:Ping", "b:Ping", "c:Ping"},
                       {"b:Ping", "c:Ping"}},
        ReentrancyCase{"RemovesItself",
                       [](Reentrancy& inT) { inT.mBroadcaster.RemoveListener(inT.mB.get(), true); },
                       {"a:Ping", "b:Ping", "c:Ping"},
                       {"a:Ping", "c:Ping"}},
        ReentrancyCase{"DestroysItself",
                       [](Reentrancy& inT) { inT.mB.reset(); },
                       {"a:Ping", "b:Ping", "c:Ping"},
                       {"a:Ping", "c:Ping"}},
        // b is destroyed inside a nested broadcast, during the outer
        // broadcast's delivery to it: neither broadcast touches it again.
        ReentrancyCase{"IsDestroyedInsideANestedBroadcast",
                       [](Reentrancy& inT) {
                           inT.mA->SetReaction([&inT](RecordingListener&, const Vorn::Message&) {
                               inT.mB.reset();
                           });
                           // Pong reaches a first, whose reaction destroys b, so the nested
                           // broadcast goes from a straight to c. Back in the outer broadcast, b's
                           // delivery returns and c gets its Ping: a:Ping, b:Ping, a:Pong, c:Pong,
                           // c:Ping.
                           inT.mBroadcaster.BroadcastMessage(Pong());
                           // This still runs inside the action that b started, although b is gone
                           // by now; it reaches a through the fixture and not through b.
                           inT.mA->SetReaction(nullptr);
                       },
                       {"a:Ping", "b:Ping", "a:Pong", "c:Pong", "c:Ping"},
                       {"a:Ping", "c:Ping"}},
        ReentrancyCase{"DestroysTheFollowingListener",
                       [](Reentrancy& inT) { inT.mC.reset(); },
                       {"a:Ping", "b:Ping"},
                       {"a:Ping", "b:Ping"}},
        ReentrancyCase{"RemovesEveryOneAndAddsOne",
                       [](Reentrancy& inT) {
                           // The set goes from a, b, c to b, c, then d, b, c, then d, c, and ends
                           // as d alone. Nothing is left after the running position, and d stands
                           // before it, so the first broadcast ends with b.
                           inT.mBroadcaster.RemoveListener(inT.mA.get(), true);
                           inT.mBroadcaster.AddListener(inT.mD.get());
                           inT.mBroadcaster.RemoveListener(inT.mB.get(), true);
                           inT.mBroadcaster.RemoveListener(inT.mC.get(), true);
                       },
                       {"a:Ping", "b:Ping"},
                       {"d:Ping"}},
        // The nested broadcast reaches everyone, b included; the outer one
        // then goes on with c only.
        ReentrancyCase{"BroadcastsAgain",
                       [](Reentrancy& inT) { inT.mBroadcaster.BroadcastMessage(Pong()); },
                       {"a:Ping", "b:Ping", "a:Pong", "b:Pong", "c:Pong", "c:Ping"},
                       {"a:Ping", "b:Ping", "c:Ping"}},
        // Changes made inside the nested broadcast move the outer one too.
        ReentrancyCase{"BroadcastsAgainFromAListenerThatChangesTheSet",
                       [](Reentrancy& inT) {
                           inT.mA->SetReaction(
                               [&inT](RecordingListener&, const Vorn::Message& inM) {
                                   // a has already heard the outer Ping when this reaction is
                                   // installed, so the change happens once, in the nested Pong.
                                   // With c removed there, neither the Pong nor the outer Ping
                                   // reaches it, while b, next after a, still gets its Pong.
                                   if (inM.GetMessageID() == Pong::GetClassMessageID()) {
                                       inT.mBroadcaster.AddListener(inT.mD.get());
                                       inT.mBroadcaster.RemoveListener(inT.mC.get(), true);
                                   }
                               });
                           inT.mBroadcaster.BroadcastMessage(Pong());
                           inT.mA->SetReaction(nullptr);
                       },
                       {"a:Ping", "b:Ping", "a:Pong", "b:Pong"},
                       {"d:Ping", "a:Ping", "b:Ping"}}),
    [](const ::testing::TestParamInfo<ReentrancyCase>& inInfo) { return inInfo.param.mName; });

// Covers the plain case with no changes during delivery, on whose order the other tests rely.
TEST(Broadcast, ListenersAddedInOrderAreReachedNewestFirstEachOnce)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener a("a", log), b("b", log), c("c", log);
    broadcaster.AddListener(&a);
    broadcaster.AddListener(&b);
    broadcaster.AddListener(&c);
    // A named message, so that its address can be compared below: listeners must be handed the
    // caller's own object, not a copy.
    const Ping message;
    broadcaster.BroadcastMessage(message);
    EXPECT_EQ(log.Names(), (Names{"c", "b", "a"}));
    for (const auto& delivery : log.Deliveries()) {
        EXPECT_EQ(delivery.mMessage, &message);
    }
}

// Uses one listener of each kind, raw, weak and safe, so that the rule is checked for all three
// ways of registering.
TEST(Broadcast, OnAWorkerThreadDeliversNothing)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener raw("raw", log);
    auto weak = boost::make_shared<RecordingListener>("weak", log);
    auto safe = HostObject::Create("safe", log);
    broadcaster.AddListener(&raw);
    broadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(weak));
    broadcaster.AddListener(safe);

    std::thread worker([&] { broadcaster.BroadcastMessage(Ping()); });
    // Joined before the log is read, so the worker's broadcast has ended by then.
    worker.join();

    EXPECT_TRUE(log.Names().empty());
    // The same broadcast from the main thread reaches all three, so the silence above was not
    // caused by a failed registration. Three names and not six also show that the worker's message
    // was dropped, not kept for later.
    broadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(log.Names(), (Names{"safe", "weak", "raw"}));
}

// The owner variable holds the only lasting strong reference, and the listener's own reaction lets
// it go. The listener must outlive that reaction, then die, and be passed over by the next
// broadcast.
TEST(Broadcast, WeakListenerWhoseLastOwnerLetsGoDuringItsDeliveryDiesAfterIt)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener after("after", log);
    auto owner = boost::make_shared<RecordingListener>("weak", log);
    broadcaster.AddListener(&after);
    broadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(owner));
    // Observes the listener's lifetime without prolonging it.
    const boost::weak_ptr<Vorn::Listener> watch(owner);
    owner->SetReaction([&](RecordingListener&, const Vorn::Message&) {
        owner.reset();
        // The broadcast still holds it for the length of the delivery.
        EXPECT_FALSE(watch.expired());
    });

    broadcaster.BroadcastMessage(Ping());
    EXPECT_TRUE(watch.expired());
    broadcaster.BroadcastMessage(Ping());
    // The first broadcast gives weak and after, the second only after. The death of weak in the
    // middle of the first one must not cost after its turn.
    EXPECT_EQ(log.Names(), (Names{"weak", "after", "after"}));
    EXPECT_TRUE(broadcaster.HasListener(&after));
}

// The killer is added last and so runs first; the host object is dead by the time the broadcast
// comes to it.
TEST(Broadcast, HostObjectKilledDuringAnotherDeliveryIsNotCalledAndIsDropped)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    auto host = HostObject::Create("host", log);
    RecordingListener killer("killer", log);
    broadcaster.AddListener(host);
    broadcaster.AddListener(&killer);
    killer.SetReaction([&](RecordingListener&, const Vorn::Message&) { HostObject::Kill(host); });

    broadcaster.BroadcastMessage(Ping());

    EXPECT_EQ(log.Names(), Names{"killer"});
    // With the killer removed, only an entry left behind for the dead host could still count as a
    // listener, so the next check tells dropping it from merely skipping it.
    broadcaster.RemoveListener(&killer, true);
    EXPECT_FALSE(broadcaster.HasListeners());
}

// A listener that throws std::runtime_error while mThrowing is set.
class Thrower : public RecordingListener {
public:
    using RecordingListener::RecordingListener;
    // Records before it throws, so the failed delivery also appears in the log and its place in
    // the order can be checked.
    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        RecordingListener::ListenToMessage(inMessage);
        if (mThrowing) {
            throw std::runtime_error("listener failed");
        }
    }
    bool mThrowing = true;
};

// Kept at namespace scope because the failure handler is a plain function and cannot capture a
// test's variables. The test using it sets it to zero first.
int sContainedFailures = 0;
void CountFailure(const char*)
{
    ++sContainedFailures;
}

TEST(BroadcastFailure, ContainedByTheDefaultManagerLetsTheOtherListenersHearTheMessage)
{
    VornTest::MainThreadScope mainThread;
    const auto previous = hesk::config::ErrorManager::SetFailureHandler(&CountFailure);
    sContainedFailures = 0;
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener before("before", log), after("after", log);
    Thrower thrower("thrower", log);
    broadcaster.AddListener(&after);
    broadcaster.AddListener(&thrower);
    broadcaster.AddListener(&before);

    // A failure that escaped would be caught by this check, so the handler is put back below in
    // either case.
    EXPECT_NO_THROW(broadcaster.BroadcastMessage(Ping()));

    hesk::config::ErrorManager::SetFailureHandler(previous);
    EXPECT_EQ(log.Names(), (Names{"before", "thrower", "after"}));
    EXPECT_EQ(sContainedFailures, 1);
}

// With the failure passed on, the exception leaves BroadcastMessage at the thrower, which is
// reached first, and the older listener does not hear that message.
TEST(BroadcastFailure, PassedOnReachesTheCallerAndLeavesTheBroadcasterUsable)
{
    VornTest::MainThreadScope mainThread;
    BroadcastingTest::GuardedFailurePolicyScope policy(hesk::testing::GuardedFailurePolicy::kPass);
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener after("after", log);
    Thrower thrower("thrower", log);
    broadcaster.AddListener(&after);
    broadcaster.AddListener(&thrower);

    EXPECT_THROW(broadcaster.BroadcastMessage(Ping()), std::runtime_error);
    EXPECT_EQ(log.Names(), Names{"thrower"});

    // A position left behind on the stack would make this worker removal of
    // the thrower wait for a delivery that no longer runs; a lock left held
    // would block it.
    std::thread worker([&] { broadcaster.RemoveListener(&thrower, true); });
    worker.join();
    log.Clear();
    // The listener that the failed broadcast did not get to is now heard, and the removed thrower
    // is not.
    broadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(log.Names(), Names{"after"});
}

// The exception starts in the inner broadcast, passes through the nester's delivery and then
// leaves the outer broadcast. The thrower therefore hears the Pong but not the Ping that was still
// on its way to it.
TEST(BroadcastFailure, PassedOnFromANestedBroadcastLeavesBothLevels)
{
    VornTest::MainThreadScope mainThread;
    BroadcastingTest::GuardedFailurePolicyScope policy(hesk::testing::GuardedFailurePolicy::kPass);
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    Thrower thrower("thrower", log);
    thrower.mThrowing = false;
    RecordingListener nester("nester", log);
    broadcaster.AddListener(&thrower);
    broadcaster.AddListener(&nester);
    nester.SetReaction([&](RecordingListener&, const Vorn::Message& inMessage) {
        // Only the Ping nests. The nester hears its own Pong too, and without this test would go
        // on broadcasting from inside it.
        if (inMessage.GetMessageID() == Ping::GetClassMessageID()) {
            thrower.mThrowing = true;
            broadcaster.BroadcastMessage(Pong());
        }
    });

    EXPECT_THROW(broadcaster.BroadcastMessage(Ping()), std::runtime_error);
    EXPECT_EQ(Heard(log), (Names{"nester:Ping", "nester:Pong", "thrower:Pong"}));

    // Both listeners are made harmless, so the next broadcast shows whether the two abandoned
    // levels left anything behind: each listener must hear one Ping, in the usual order.
    thrower.mThrowing = false;
    nester.SetReaction(nullptr);
    log.Clear();
    broadcaster.BroadcastMessage(Ping());
    EXPECT_EQ(Heard(log), (Names{"nester:Ping", "thrower:Ping"}));
}

// What a listener throws, and how it is held: the report of a contained
// failure is the one that the error manager's own guarded call gives for the
// same throw, whichever way the broadcast runs the delivery.
struct FailureReportCase {
    const char* mName;
    // True registers the listener through a weak pointer, false through a raw one.
    bool mWeak;
    std::function<void()> mThrow;
    // GoogleTest finds this function by argument-dependent lookup and prints the case by its name
    // instead of dumping its bytes.
    friend void PrintTo(const FailureReportCase& inCase, std::ostream* outStream)
    {
        *outStream << inCase.mName;
    }
};

std::vector<std::string> sFailureDescriptions;
// Copies the text into a string, so the record does not depend on how long the handler's argument
// stays valid.
void RecordFailure(const char* inDescription)
{
    sFailureDescriptions.emplace_back(inDescription);
}

class FailureReport : public ::testing::TestWithParam<FailureReportCase> {};

// Throws the same thing twice, first straight inside the error manager's guarded call and then
// from a listener during a broadcast, and requires identical descriptions. The expected text is
// thus taken from the manager at run time and not spelled out here.
TEST_P(FailureReport, IsTheDefaultManagersAndTheOthersStillHearTheMessage)
{
    VornTest::MainThreadScope mainThread;
    const FailureReportCase& test = GetParam();
    const auto previous = hesk::config::ErrorManager::SetFailureHandler(&RecordFailure);
    sFailureDescriptions.clear();
    hesk::config::ErrorManager::Get(false)->RunGuarded([&test]() -> int {
        test.mThrow();
        return 0;
    });
    // Saved before the list is cleared, since the broadcast's report goes into the same list.
    const std::vector<std::string> expected = sFailureDescriptions;
    sFailureDescriptions.clear();

    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener before("before", log), after("after", log);
    // This shared pointer keeps the listener alive through the broadcast in both variants; the raw
    // registration does not own it.
    const auto failing = boost::make_shared<RecordingListener>("failing", log);
    failing->SetReaction([&test](RecordingListener&, const Vorn::Message&) { test.mThrow(); });
    broadcaster.AddListener(&after);
    if (test.mWeak) {
        broadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(failing));
    } else {
        broadcaster.AddListener(failing.get());
    }
    broadcaster.AddListener(&before);

    EXPECT_NO_THROW(broadcaster.BroadcastMessage(Ping()));

    // Put back before the ASSERT below, which leaves the function when it fails and would
    // otherwise leave this test's handler installed.
    hesk::config::ErrorManager::SetFailureHandler(previous);
    // Without this check, two empty lists would compare equal and the test would pass although
    // nothing had been reported.
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(sFailureDescriptions, expected);
    EXPECT_EQ(log.Names(), (Names{"before", "failing", "after"}));
}

// Two kinds of thrown value, a standard exception and something else, times two ways of holding
// the listener give the four cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureReport,
    ::testing::Values(FailureReportCase{"RawStandardException", false,
                                        [] { throw std::runtime_error("listener failed"); }},
                      FailureReportCase{"RawOtherValue", false, [] { throw 7; }},
                      FailureReportCase{"WeakStandardException", true,
                                        [] { throw std::logic_error("weak listener failed"); }},
                      FailureReportCase{"WeakOtherValue", true,
                                        [] { throw std::string("not an exception"); }}),
    [](const ::testing::TestParamInfo<FailureReportCase>& inInfo) { return inInfo.param.mName; });

}  // namespace
