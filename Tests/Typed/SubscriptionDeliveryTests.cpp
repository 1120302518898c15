// What a subscription delivers: typed references, to the classes it names,
// on each kind of target, through function objects and member functions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Support/ContractCapture.h"
#include "Typed/TypedSupport.h"
#include "VornMessaging.h"

namespace TypedTest {
namespace {

using Vorn::Subscription;
using Strings = std::vector<std::string>;

// Each TEST_P of this fixture runs once for every target kind listed in the instantiation below.
// Subscriptions are locals of the test bodies, so they end before mTarget and mLog do, and
// handlers may keep pointers to the log.
class SubscriptionDelivery : public ::testing::TestWithParam<TargetKind> {
protected:
    TargetFixture mTarget{GetParam()};
    EventLog mLog;
};

TEST_P(SubscriptionDelivery, HandlerReceivesItsClassAsTheMessageBroadcastAndNothingElse)
{
    // Keeps the address the handler saw, to be compared with that of the message broadcast.
    const Note* received = nullptr;
    Subscription subscription = Vorn::Subscribe(mTarget.Target(), [&](const Note& inNote) {
        received = &inNote;
        mLog.Add("note " + std::to_string(inNote.mValue) + " " + inNote.mText);
    });
    EXPECT_TRUE(subscription.IsConnected());

    const Note note(4, "four");
    mTarget.Broadcast(note);
    mTarget.Broadcast(Chime(1));
    mTarget.Broadcast(Unheard());

    EXPECT_EQ(received, &note);  // lent by reference, not copied
    EXPECT_EQ(mLog.Events(), Strings{"note 4 four"});
}

TEST_P(SubscriptionDelivery, OneSubscriptionForSeveralClassesDeliversEachAsItsOwnClass)
{
    struct Handler {
        void operator()(const Note& inNote) const { mLog->Add("note " + inNote.mText); }
        void operator()(const Chime& inChime) const
        {
            mLog->Add("chime " + std::to_string(inChime.mTone));
        }
        // A pointer, since a local struct cannot use the fixture's mLog by itself; the const call
        // operators can still write through it.
        EventLog* mLog;
    };
    Subscription overloaded = Vorn::Subscribe<Note, Chime>(mTarget.Target(), Handler{&mLog});
    // The generic lambda would accept a Note as well, so it is the list of classes alone that
    // keeps Note from it.
    Subscription generic =
        Vorn::Subscribe<Chime, Unheard>(mTarget.Target(), [this](const auto& inMessage) {
            mLog.Add(std::string("generic ") + typeid(inMessage).name());
        });

    mTarget.Broadcast(Note(0, "a"));
    mTarget.Broadcast(Chime(9));
    mTarget.Broadcast(Unheard());

    // Newest registration first: the generic one before the overloaded one.
    EXPECT_EQ(mLog.Events(),
              (Strings{"note a", std::string("generic ") + typeid(Chime).name(), "chime 9",
                       std::string("generic ") + typeid(Unheard).name()}));

    overloaded.Disconnect();
    generic.Disconnect();
    mTarget.Broadcast(Note(0, "b"));
    mTarget.Broadcast(Chime(10));
    // Still the four entries from before: one for the Note, two for the Chime that both
    // subscriptions name, one for Unheard. Neither "b" nor tone 10 added any.
    EXPECT_EQ(mLog.Events().size(), 4u);
    EXPECT_FALSE(mTarget.TargetHasListeners());
}

TEST_P(SubscriptionDelivery, DerivedClassGoesToTheFirstListedClassThatItIs)
{
    // A Circle is also a Shape, so the order of the list decides, and Circle has to come first to
    // be chosen. The two broadcasts give exactly two entries: the circle is not delivered a second
    // time as a Shape.
    Subscription derivedFirst =
        Vorn::Subscribe<Circle, Shape>(mTarget.Target(), [this](const auto& inShape) {
            mLog.Add(std::is_same<std::decay_t<decltype(inShape)>, Circle>::value ? "as circle"
                                                                                  : "as shape");
        });
    mTarget.Broadcast(Circle());
    mTarget.Broadcast(Shape());
    EXPECT_EQ(mLog.Events(), (Strings{"as circle", "as shape"}));
}

class Display {
public:
    explicit Display(EventLog& inLog) : mLog(inLog) {}
    void OnNote(const Note& inNote) { mLog.Add("display " + inNote.mText); }
    void OnChime(const Chime& inChime) const noexcept
    {
        mLog.Add("const display " + std::to_string(inChime.mTone));
    }

private:
    EventLog& mLog;
};

// A plain function and a captureless lambda cannot carry a pointer to the fixture's log, so they
// add up their tones here instead.
int sFunctionTones = 0;

void OnChimeFunction(const Chime& inChime)
{
    sFunctionTones += inChime.mTone;
}

TEST_P(SubscriptionDelivery, MemberFunctionsAndFunctionPointersAreCalledWithTheirClass)
{
    Display display(mLog);
    const Display constDisplay(mLog);
    // The total outlives a single run and the test runs once per target kind, so without this
    // reset the second run would start at 22.
    sFunctionTones = 0;
    // Subscribed by plain pointer: display and constDisplay are declared before the subscriptions
    // and therefore destroyed after them.
    Subscription member = Vorn::Subscribe(mTarget.Target(), &Display::OnNote, &display);
    Subscription constMember = Vorn::Subscribe(mTarget.Target(), &Display::OnChime, &constDisplay);
    Subscription function = Vorn::Subscribe(mTarget.Target(), &OnChimeFunction);
    // The unary plus turns the lambda into a function pointer, so this goes the same way as
    // &OnChimeFunction and not that of a function object.
    Subscription capturelessLambda = Vorn::Subscribe(
        mTarget.Target(), +[](const Chime& inChime) { sFunctionTones += 10 * inChime.mTone; });

    mTarget.Broadcast(Note(0, "n"));
    mTarget.Broadcast(Chime(2));

    EXPECT_EQ(mLog.Events(), (Strings{"display n", "const display 2"}));
    // Tone 2 from the function plus 10 * 2 from the lambda: 22 only if each ran exactly once.
    EXPECT_EQ(sFunctionTones, 22);
}

INSTANTIATE_TEST_SUITE_P(, SubscriptionDelivery,
                         ::testing::Values(TargetKind::kBroadcaster, TargetKind::kStationID,
                                           TargetKind::kStationObject),
                         [](const ::testing::TestParamInfo<TargetKind>& inInfo) {
                             return TargetName(inInfo.param);
                         });

TEST(SubscriptionTargets, AMessagePostedFromAWorkerToAStationArrivesTypedWithItsFields)
{
    TargetFixture target(TargetKind::kStationID);
    EventLog log;
    Subscription subscription = Vorn::Subscribe(target.StationID(), [&log](const Note& inNote) {
        log.Add(std::to_string(inNote.mValue) + " " + inNote.mText);
    });
    // The Note is a temporary of the worker and is gone before the queue runs, so the fields the
    // handler logs must come from a copy.
    std::thread worker([&target] {
        Vorn::StationUtils::PostMessageToUIThread(target.StationID(), Note(9, "from a worker"),
                                                  false);
    });
    worker.join();
    // The worker has already been joined, so an empty log means that posting only queued the
    // message and did not deliver it on the worker.
    EXPECT_TRUE(log.Events().empty());
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(log.Events(), Strings{"9 from a worker"});
}

TEST(SubscriptionTargets, AStationThatIsNotRegisteredGetsNothingReportsNothingAndIsNotConnected)
{
    VornTest::LibraryScope library;
    // Created before the first Subscribe so that a report from any step below, including the late
    // Disconnect, would show in the final check.
    VornTest::ContractCapture capture;
    const auto stationID = Vorn::StationId("typed.test.volume");
    const auto misspelt = Vorn::StationId("typed.test.volum");
    Vorn::StationRegistry::RegisterStation(stationID, nullptr);
    EventLog log;
    int calls = 0;
    {
        Subscription right = Vorn::Subscribe(stationID, [](const Note&) {});
        // The probe is captured by the handler and so lives as long as it does; its log entry
        // tells when the handler is destroyed.
        Subscription wrong = Vorn::Subscribe(
            misspelt, [&calls, probe = LifeProbe(log, "wrong")](const Note&) { ++calls; });
        EXPECT_TRUE(right.IsConnected());
        EXPECT_FALSE(wrong.IsConnected());
        // Nothing holds the handler of a subscription that is not connected.
        EXPECT_EQ(log.Events(), Strings{"wrong destroyed"});
        EXPECT_EQ(Vorn::StationRegistry::FindStation(misspelt), nullptr);

        // Registered afterwards: the subscription was never taken up there.
        Vorn::StationRegistry::RegisterStation(misspelt, nullptr);
        // The station exists by now, yet calls stays 0: registering an identifier does not revive
        // a subscription made earlier.
        Vorn::StationUtils::BroadcastMessage(misspelt, Note());
        EXPECT_FALSE(Vorn::StationUtils::HasListeners(misspelt));
        wrong.Disconnect();
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(capture.Conditions().empty());
}

TEST(SubscriptionTargets, ABroadcasterDestroyedFirstLeavesTheSubscriptionNothingToRemove)
{
    VornTest::MainThreadScope mainThread;
    int calls = 0;
    auto broadcaster = std::make_unique<Vorn::Broadcaster>();
    Subscription subscription = Vorn::Subscribe(*broadcaster, [&calls](const Note&) { ++calls; });
    broadcaster->BroadcastMessage(Note());
    // The broadcaster goes while the subscription is still held, so the Disconnect below has to
    // work without reaching into the destroyed object.
    broadcaster.reset();
    // Another broadcaster, maybe at the same address, which the subscription
    // never joined.
    Vorn::Broadcaster other;
    subscription.Disconnect();
    other.BroadcastMessage(Note());
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(subscription.IsConnected());
}

TEST(SubscriptionTargets, AStationDestroyedByTheRegistryDropsTheRegistrationWithIt)
{
    int calls = 0;
    // Both handles are declared outside the block so that they outlast the library, which ends at
    // the closing brace.
    Subscription disposed;
    Subscription outlivesTheLibrary;
    {
        VornTest::LibraryScope library;
        const auto stationID = Vorn::StationId("typed.test.disposed");
        Vorn::StationRegistry::RegisterStation(stationID, nullptr);
        disposed = Vorn::Subscribe(stationID, [&calls](const Note&) { ++calls; });
        // Adds 10 where the other handler adds 1, so the total shows which of the two ran and how
        // often.
        outlivesTheLibrary =
            Vorn::Subscribe(Vorn::kStation_StatusBar, [&calls](const Note&) { calls += 10; });
        Vorn::StationUtils::BroadcastMessage(stationID, Note());
        Vorn::StationUtils::BroadcastMessage(Vorn::kStation_StatusBar, Note());

        Vorn::StationRegistry::DisposeStation(stationID);
        // The same identifier now names a new station. The subscription made under the old one
        // does not carry over, so the broadcast below adds nothing.
        Vorn::StationRegistry::RegisterStation(stationID, nullptr);
        disposed.Disconnect();  // the new station never held it
        Vorn::StationUtils::BroadcastMessage(stationID, Note());
    }
    // After Terminate no station is left to remove it from.
    outlivesTheLibrary.Disconnect();
    // 1 from the first station and 10 from the status bar, each heard once; a delivery through the
    // new station would have made it 12.
    EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace TypedTest
