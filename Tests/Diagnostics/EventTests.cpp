// Each event that the diagnostics know of: the counters it raises (and that
// no other counter moves) and the log line it writes.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "DiagnosticsSupport.h"
#include "Support/HostObject.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornMessaging.h"
#include "hesk/config/ErrorManager.h"

namespace {

using DiagnosticsTest::CounterChanges;
using DiagnosticsTest::kNowhere;
using DiagnosticsTest::kRelay;
using DiagnosticsTest::kStation;
using DiagnosticsTest::Ping;
using Lines = std::vector<std::string>;
namespace StationUtils = Vorn::StationUtils;

// The handler that World installs. It discards the failure text, so a listener that throws leaves
// its trace in the counters and the captured log, which are what these tests compare.
void Quiet(const char*) {}

// With the library running: kStation registered, with one listener. Stopped:
// nothing at all. Failures of listeners are contained without a line.
class World {
public:
    // The handler is swapped in the initializer list, before any other member exists, and the old
    // one is kept for the destructor. The set-up below comes before a test reads the counters or
    // captures the log, so it is not part of what the test sees.
    explicit World(bool inLibraryRunning)
        : mPreviousHandler(hesk::config::ErrorManager::SetFailureHandler(&Quiet))
    {
        // With false the optional stays empty. The cases that call Initialize and Terminate
        // themselves rely on this: no LibraryScope of World's is then holding the library up, so
        // their Terminate is the final one.
        if (inLibraryRunning) {
            mLibrary.emplace();
            Vorn::StationRegistry::RegisterStation(kStation, nullptr);
            StationUtils::AddListener(kStation, &mListener);
        }
    }
    // The body runs before the members are destroyed. They then go in reverse order: relay,
    // listeners, delivery log, and the library last, so listeners and relay are gone before the
    // library scope ends.
    ~World() { hesk::config::ErrorManager::SetFailureHandler(mPreviousHandler); }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // A station of the host's, not registered, that relays kStation to a
    // listener of its own.
    void AddRelay()
    {
        // The relay is itself a listener of kStation, and a delivery to it makes it broadcast in
        // turn. One broadcast on kStation therefore counts as two, with three deliveries:
        // mListener, the relay and mRelayListener.
        mRelay = std::make_unique<Vorn::Station>(kRelay);
        mRelay->AddListener(&mRelayListener);
        StationUtils::AddListener(kStation, mRelay.get());
    }

    hesk::config::ErrorManager::FailureHandler mPreviousHandler;
    std::optional<VornTest::LibraryScope> mLibrary;
    // Declared ahead of the two recorders because they are constructed with it.
    VornTest::DeliveryLog mLog;
    VornTest::RecordingListener mListener{"listener", mLog};
    VornTest::RecordingListener mRelayListener{"relay listener", mLog};
    // Null until AddRelay. It is declared after mRelayListener, which it points to, so that it is
    // destroyed first.
    std::unique_ptr<Vorn::Station> mRelay;
};

// Joins before it returns, so whatever the work counted, logged or queued is in place when the
// caller goes on. An exception that escapes inWork would end the process, as on any std::thread.
void OnWorker(const std::function<void()>& inWork)
{
    std::thread(inWork).join();
}

// One row of the table below. Each TEST_P runs it in a fresh World, so the action may stop
// stations or add listeners without disturbing the other tests.
struct EventCase {
    const char* mName;
    bool mLibraryRunning;
    std::function<void(World&)> mEvent;
    // The complete set of changes, not a minimum: Changes leaves out counters that did not move,
    // so a counter missing here must stay still.
    CounterChanges mCounted;
    // Whole lines in the order they are written; empty when the event must log nothing.
    Lines mLogged;
};

// Failures name the case, not its bytes.
void PrintTo(const EventCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

const char kPingOnStation[] =
    "message class DiagnosticsTest::Ping, station \"vorn.test.diagnostics.station\"";
const char kPingNowhere[] =
    "message class DiagnosticsTest::Ping, station \"vorn.test.diagnostics.nowhere\"";
// The subject for actions that carry no message, such as AddListener or StopBroadcasting.
const char kNowhereOnly[] = "station \"vorn.test.diagnostics.nowhere\"";

// Line("listener failed", kPingOnStation) gives: VornMessaging: listener failed: message class
// DiagnosticsTest::Ping, station "vorn.test.diagnostics.station". A dropped main-thread call has
// no subject, so its case spells the line out.
std::string Line(const std::string& inEvent, const std::string& inSubject)
{
    return "VornMessaging: " + inEvent + ": " + inSubject;
}

const EventCase kEvents[] = {
    {"BroadcastOnTheMainThread",
     true,
     [](World&) { StationUtils::BroadcastMessage(kStation, Ping()); },
     {{"Broadcasts", 1}, {"Deliveries", 1}},
     {}},
    {"BroadcastRelayedByAStation",
     true,
     [](World& ioWorld) {
         ioWorld.AddRelay();
         StationUtils::BroadcastMessage(kStation, Ping());
     },
     // The listener, the relay and the relay's listener.
     {{"Broadcasts", 2}, {"Deliveries", 3}},
     {}},
    {"BroadcastToAListenerThatIsNotListening",
     true,
     [](World& ioWorld) {
         // The broadcast still counts, but the skipped listener is neither a delivery nor a drop,
         // so one counter moves and nothing is logged.
         ioWorld.mListener.StopListening();
         StationUtils::BroadcastMessage(kStation, Ping());
     },
     {{"Broadcasts", 1}},
     {}},
    {"BroadcastToListenersOfEveryKind",
     true,
     [](World& ioWorld) {
         // The station gets just a weak_ptr to this listener, so the local shared_ptr has to stay
         // alive until the broadcast is over. The three deliveries are World's raw pointer, this
         // one and the host object.
         const auto weak = boost::make_shared<VornTest::RecordingListener>("weak", ioWorld.mLog);
         const auto host = VornTest::HostObject::Create("host", ioWorld.mLog);
         StationUtils::AddListener(kStation, boost::weak_ptr<Vorn::Listener>(weak));
         StationUtils::AddListener(kStation, host);
         StationUtils::BroadcastMessage(kStation, Ping());
     },
     {{"Broadcasts", 1}, {"Deliveries", 3}},
     {}},
    {"BroadcastOnAWorkerThread",
     true,
     [](World&) { OnWorker([] { StationUtils::BroadcastMessage(kStation, Ping()); }); },
     {{"BroadcastsOffMainThread", 1}},
     {Line("broadcast dropped, not on the main thread", kPingOnStation)}},
    {"BroadcastOnAStoppedStation",
     true,
     [](World&) {
         // A stopped station counts the attempt as a drop and not as a broadcast; Broadcasts does
         // not move.
         StationUtils::StopBroadcasting(kStation);
         StationUtils::BroadcastMessage(kStation, Ping());
     },
     {{"BroadcastsNotBroadcasting", 1}},
     {Line("broadcast dropped, broadcasting is stopped", kPingOnStation)}},
    {"BroadcastOnAStoppedPlainBroadcaster",
     true,
     [](World&) {
         // It has no listeners, and the drop is counted and logged all the same. With no
         // identifier to name, the line says so in words.
         Vorn::Broadcaster broadcaster;
         broadcaster.StopBroadcasting();
         broadcaster.BroadcastMessage(Ping());
     },
     {{"BroadcastsNotBroadcasting", 1}},
     {Line("broadcast dropped, broadcasting is stopped",
           "message class DiagnosticsTest::Ping, a broadcaster that is no station")}},
    {"RelayToAStoppedStation",
     true,
     [](World& ioWorld) {
         ioWorld.AddRelay();
         // Just the relay is stopped. The broadcast on kStation still reaches mListener and the
         // relay, hence two deliveries; the relay's own broadcast is the drop, and the line names
         // the relay's station.
         ioWorld.mRelay->StopBroadcasting();
         StationUtils::BroadcastMessage(kStation, Ping());
     },
     {{"Broadcasts", 1}, {"Deliveries", 2}, {"BroadcastsNotBroadcasting", 1}},
     {Line("broadcast dropped, broadcasting is stopped",
           "message class DiagnosticsTest::Ping, station \"vorn.test.diagnostics.relay\"")}},
    {"AddListenerToAnUnregisteredIdentifier",
     true,
     [](World& ioWorld) { StationUtils::AddListener(kNowhere, &ioWorld.mListener); },
     {{"StationNotRegistered", 1}},
     {Line("AddListener dropped, no station is registered", kNowhereOnly)}},
    {"RemoveListenerFromAnUnregisteredIdentifier",
     true,
     [](World& ioWorld) { StationUtils::RemoveListener(kNowhere, &ioWorld.mListener); },
     {{"StationNotRegistered", 1}},
     {Line("RemoveListener dropped, no station is registered", kNowhereOnly)}},
    {"BroadcastOnAnUnregisteredIdentifier",
     true,
     [](World&) { StationUtils::BroadcastMessage(kNowhere, Ping()); },
     {{"StationNotRegistered", 1}},
     {Line("BroadcastMessage dropped, no station is registered", kPingNowhere)}},
    {"StartBroadcastingAnUnregisteredIdentifier",
     true,
     [](World&) { StationUtils::StartBroadcasting(kNowhere); },
     {{"StationNotRegistered", 1}},
     {Line("StartBroadcasting dropped, no station is registered", kNowhereOnly)}},
    {"StopBroadcastingAnUnregisteredIdentifier",
     true,
     [](World&) { StationUtils::StopBroadcasting(kNowhere); },
     {{"StationNotRegistered", 1}},
     {Line("StopBroadcasting dropped, no station is registered", kNowhereOnly)}},
    {"AskingWhetherAnUnregisteredIdentifierHasListeners",
     true,
     [](World&) { EXPECT_FALSE(StationUtils::HasListeners(kNowhere)); },
     {},
     {}},
    {"PostFromAWorkerThenFlush",
     true,
     [](World&) {
         // The worker's post waits in the queue, and the flush on the main thread turns it into a
         // broadcast. The same call made on the main thread, in the next case, delivers at once
         // and does not count as a post.
         OnWorker([] { StationUtils::PostMessageToUIThread(kStation, Ping(), false); });
         StationUtils::FlushPostedMessagesOnUIThread();
     },
     {{"MessagesPosted", 1}, {"Broadcasts", 1}, {"Deliveries", 1}},
     {}},
    {"PostOnTheMainThreadDeliversAtOnce",
     true,
     [](World&) { StationUtils::PostMessageToUIThread(kStation, Ping(), false); },
     {{"Broadcasts", 1}, {"Deliveries", 1}},
     {}},
    {"PostToAnUnregisteredIdentifierThenFlush",
     true,
     [](World&) {
         // Passing true queues the post even on the main thread. The missing station comes to
         // light at the flush, so the post is counted first and the logged action is
         // BroadcastMessage.
         StationUtils::PostMessageToUIThread(kNowhere, Ping(), true);
         StationUtils::FlushPostedMessagesOnUIThread();
     },
     {{"MessagesPosted", 1}, {"StationNotRegistered", 1}},
     {Line("BroadcastMessage dropped, no station is registered", kPingNowhere)}},
    {"MainThreadCallThenFlush",
     true,
     [](World&) {
         Vorn::AsyncCallFromMainThread([] {});
         StationUtils::FlushPostedMessagesOnUIThread();
     },
     {{"CallsQueued", 1}},
     {}},
    {"PostWhileTheLibraryIsStopped",
     false,
     [](World&) { StationUtils::PostMessageToUIThread(kStation, Ping(), true); },
     {{"PostedWhileStopped", 1}},
     {Line("post dropped, the library is stopped", kPingOnStation)}},
    {"MainThreadCallWhileTheLibraryIsStopped",
     false,
     [](World&) { Vorn::AsyncCallFromMainThread([] {}); },
     {{"PostedWhileStopped", 1}},
     {"VornMessaging: main-thread call dropped, the library is stopped"}},
    {"ListenerThatThrows",
     true,
     [](World& ioWorld) {
         // The delivery counts although the listener throws. The exception is contained, so the
         // broadcast returns normally to the test.
         ioWorld.mListener.SetReaction([](VornTest::RecordingListener&, const Vorn::Message&) {
             throw std::runtime_error("listener failed");
         });
         StationUtils::BroadcastMessage(kStation, Ping());
     },
     {{"Broadcasts", 1}, {"Deliveries", 1}, {"ListenerFailures", 1}},
     {Line("listener failed", kPingOnStation)}},
    {"FinalTerminateOnAThreadThatCannotRunTheQueue",
     false,
     [](World&) {
         // The main thread queues two calls, then the last Terminate happens on a worker, which
         // cannot run them. Both are dropped, and one line gives the total instead of one line per
         // call.
         Vorn::Messaging::Initialize();
         Vorn::AsyncCallFromMainThread([] {});
         Vorn::AsyncCallFromMainThread([] {});
         OnWorker([] { Vorn::Messaging::Terminate(); });
     },
     {{"CallsQueued", 2}, {"QueuedCallsDropped", 2}},
     {Line("queued calls dropped, the library let go of its queue unrun", "2 calls")}},
    {"FinalTerminateBehindAQueuedCallThatThrows",
     false,
     [](World&) {
         Vorn::Messaging::Initialize();
         // Terminate on the main thread runs the queue. The first call throws out of it, which
         // leaves the second unrun: two queued, one dropped.
         Vorn::AsyncCallFromMainThread([] { throw std::runtime_error("queued call failed"); });
         Vorn::AsyncCallFromMainThread([] {});
         EXPECT_THROW(Vorn::Messaging::Terminate(), std::runtime_error);
     },
     {{"CallsQueued", 2}, {"QueuedCallsDropped", 1}},
     {Line("queued calls dropped, the library let go of its queue unrun", "1 call")}},
};

class DiagnosedEvent : public ::testing::TestWithParam<EventCase> {};

TEST_P(DiagnosedEvent, RaisesExactlyTheCountersThatNameIt)
{
    World world(GetParam().mLibraryRunning);
    // Counters are compared as a difference, so the baseline must be read after World is built and
    // before the event.
    const Vorn::Diagnostics::Counters before = Vorn::Diagnostics::GetCounters();
    GetParam().mEvent(world);
    EXPECT_EQ(DiagnosticsTest::Changes(before, Vorn::Diagnostics::GetCounters()),
              GetParam().mCounted);
}

TEST_P(DiagnosedEvent, LogsEachDropAndFailureOnceNamingStationAndMessageClass)
{
    World world(GetParam().mLibraryRunning);
    // Declared after World and so destroyed before it: the log is off again by the time World is
    // taken down.
    const DiagnosticsTest::LogCapture log;
    GetParam().mEvent(world);
    EXPECT_EQ(log.Lines(), GetParam().mLogged);
}

TEST_P(DiagnosedEvent, LogsNothingWhileTheLogIsOff)
{
    World world(GetParam().mLibraryRunning);
    // The sink is installed here too. An empty result thus shows that the switch holds the lines
    // back, not that there was nowhere to write them.
    const DiagnosticsTest::LogCapture log(false);
    GetParam().mEvent(world);
    EXPECT_EQ(log.Lines(), Lines());
}

// The drop counters and the words by which Problems names each.
const std::pair<const char*, const char*> kDropNames[] = {
    {"BroadcastsOffMainThread", "broadcasts off the main thread"},
    {"BroadcastsNotBroadcasting", "broadcasts on a stopped broadcaster or station"},
    {"StationNotRegistered", "actions on a station identifier that no station is registered under"},
    {"PostedWhileStopped", "posts and main-thread calls while the library was stopped"},
    {"QueuedCallsDropped", "queued calls destroyed unrun"},
    {"ListenerFailures", "listener failures contained"},
};

TEST_P(DiagnosedEvent, ProblemsNameEveryKindOfDropSeenSoFarWithItsCountAndNothingElse)
{
    World world(GetParam().mLibraryRunning);
    // Each test has a process of its own: nothing was dropped before.
    ASSERT_EQ(Vorn::Diagnostics::Problems(), "");
    // Problems reports totals and takes no baseline, so the counts in the table match it only from
    // a clean start, which the assertion above demands.
    GetParam().mEvent(world);
    const std::string problems = Vorn::Diagnostics::Problems();
    bool dropped = false;
    for (const auto& [counter, words] : kDropNames) {
        const auto counted = GetParam().mCounted.find(counter);
        const bool expected = counted != GetParam().mCounted.end();
        // An expected drop is looked up with its count, such as "2 queued calls destroyed unrun".
        // Otherwise the words alone are looked up, so that the kind is found absent whatever its
        // number.
        const std::string named = expected ? std::to_string(counted->second) + " " + words : words;
        EXPECT_EQ(problems.find(named) != std::string::npos, expected) << named << "\n" << problems;
        dropped = dropped || expected;
    }
    // Searching backwards from position 0 matches at the very start only. A case with no drop
    // counter, such as MainThreadCallThenFlush, must not produce the heading.
    EXPECT_EQ(problems.rfind("VornMessaging dropped: ", 0) == 0, dropped) << problems;
}

INSTANTIATE_TEST_SUITE_P(Events, DiagnosedEvent, ::testing::ValuesIn(kEvents),
                         [](const ::testing::TestParamInfo<EventCase>& inInfo) {
                             // The name becomes part of the test's name, so GoogleTest needs it to
                             // be unique in the table and made of letters, digits or underscores.
                             return std::string(inInfo.param.mName);
                         });

}  // namespace
