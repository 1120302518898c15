// The snapshots: the main thread's queue lengths and the station graph.
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "DiagnosticsSupport.h"
#include "Support/Latch.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornMessaging.h"

namespace {

using DiagnosticsTest::kStation;
using DiagnosticsTest::Ping;
using hesk::utility::ImmutableString;
namespace StationUtils = Vorn::StationUtils;
namespace StationRegistry = Vorn::StationRegistry;

TEST(QueueLengths, ShowTheCallsWaitingNowAndTheMostThatWaitedSinceTheStart)
{
    {
        const VornTest::LibraryScope library;
        StationRegistry::RegisterStation(kStation, nullptr);
        for (int i = 0; i < 3; ++i) {
            StationUtils::PostMessageToUIThread(kStation, Ping(), true);
        }
        Vorn::AsyncCallFromMainThread([] {});
        Vorn::Diagnostics::Counters counters = Vorn::Diagnostics::GetCounters();
        // Posted messages and queued calls share one queue: three posts and one call make 4.
        EXPECT_EQ(counters.mQueueLength, 4u);
        EXPECT_EQ(counters.mHighestQueueLength, 4u);

        StationUtils::FlushPostedMessagesOnUIThread();
        StationUtils::PostMessageToUIThread(kStation, Ping(), true);
        counters = Vorn::Diagnostics::GetCounters();
        EXPECT_EQ(counters.mQueueLength, 1u);
        // The flush emptied the queue and one post followed, so 1 waits now, while the highest
        // length keeps the 4 reached before the flush.
        EXPECT_EQ(counters.mHighestQueueLength, 4u);
    }
    // One post was still waiting when the scope closed. The counters can be read after the library
    // has stopped, and both lengths are then 0, the highest included.
    const Vorn::Diagnostics::Counters stopped = Vorn::Diagnostics::GetCounters();
    EXPECT_EQ(stopped.mQueueLength, 0u);
    EXPECT_EQ(stopped.mHighestQueueLength, 0u);

    // A new start has a queue of its own.
    const VornTest::LibraryScope library;
    EXPECT_EQ(Vorn::Diagnostics::GetCounters().mHighestQueueLength, 0u);
}

TEST(QueueLengths, AreReadableOnAnyThread)
{
    const VornTest::LibraryScope library;
    Vorn::AsyncCallFromMainThread([] {});
    Vorn::Diagnostics::Counters seen;
    // Joined in the same statement, so the write to seen is complete before the main thread reads
    // it.
    std::thread([&seen] { seen = Vorn::Diagnostics::GetCounters(); }).join();
    EXPECT_EQ(seen.mQueueLength, 1u);
    EXPECT_EQ(seen.mHighestQueueLength, 1u);
    StationUtils::FlushPostedMessagesOnUIThread();
}

TEST(Counters, AddUpPostsAndCallsFromManyThreadsAtOnce)
{
    constexpr int kThreads = 6;
    constexpr int kEach = 200;
    const VornTest::LibraryScope library;
    StationRegistry::RegisterStation(kStation, nullptr);
    const Vorn::Diagnostics::Counters before = Vorn::Diagnostics::GetCounters();
    // Holds the workers back until all of them exist. Without it the first could finish its 200
    // rounds before the last is created, and little would overlap.
    VornTest::Latch start;
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) {
        workers.emplace_back([&start] {
            start.Wait();
            for (int j = 0; j < kEach; ++j) {
                StationUtils::PostMessageToUIThread(kStation, Ping(), false);
                Vorn::AsyncCallFromMainThread([] {});
            }
        });
    }
    start.CountDown();
    for (std::thread& worker : workers) {
        worker.join();
    }
    const Vorn::Diagnostics::Counters after = Vorn::Diagnostics::GetCounters();
    // Each of the 6 workers posts 200 messages and queues 200 calls, so each counter grows by
    // 1200. The braces accept the int product only because both factors are constants; with
    // run-time values this would be a narrowing error.
    EXPECT_EQ(after.mMessagesPosted - before.mMessagesPosted, std::uint64_t{kThreads * kEach});
    EXPECT_EQ(after.mCallsQueued - before.mCallsQueued, std::uint64_t{kThreads * kEach});
    // An absolute value, not a difference: the library has just started and nothing is flushed
    // before this line, so all 1200 posts and 1200 calls are still waiting.
    EXPECT_EQ(after.mQueueLength, std::size_t{2 * kThreads * kEach});
    StationUtils::FlushPostedMessagesOnUIThread();
}

const ImmutableString kA = ImmutableString::CreateStatic("vorn.test.graph.a");
const ImmutableString kB = ImmutableString::CreateStatic("vorn.test.graph.b");
const ImmutableString kC = ImmutableString::CreateStatic("vorn.test.graph.c");
const ImmutableString kD = ImmutableString::CreateStatic("vorn.test.graph.d");
// After the last dot the name reads quote, q, backslash, quote. In the graph each of the quotes
// and the backslash must have a backslash put before it.
const ImmutableString kQuoted = ImmutableString::CreateStatic("vorn.test.graph.\"q\\\"");

// A registry without the predefined stations: a relays to b; b is retained
// and stopped; c is registered but never made; d waits for its last release
// to be disposed of; the last one has quotes and a backslash in its name.
class SmallRegistry : public ::testing::Test {
protected:
    SmallRegistry()
    {
        for (const ImmutableString* stationID : {&kA, &kB, &kC, &kD, &kQuoted}) {
            StationRegistry::RegisterStation(*stationID, nullptr);
        }
        StationUtils::AddListener(kA, &mListenerOfA);
        // A station is a listener too. This one registration makes b the second of a's 2 listeners
        // and also yields the edge from a to b.
        StationUtils::AddListener(kA, StationRegistry::FindStation(kB));
        StationUtils::AddListener(kB, &mListenerOfB);
        StationUtils::RetainStation(kB);
        StationUtils::StopBroadcasting(kB);
        StationUtils::RetainStation(kD);
        // The retain must come before the disposal: it keeps d in existence, so that the graph can
        // show it with "disposal pending".
        StationRegistry::DisposeStation(kD);
    }
    // The body of a destructor runs before the members are destroyed, so the registry takes its
    // stations down while both listeners, the log and the main thread scope still exist.
    ~SmallRegistry() override { StationRegistry::Terminate(); }

    VornTest::MainThreadScope mMainThread;
    // Declared before the listeners, which keep using it, so it is built before them and destroyed
    // after them.
    VornTest::DeliveryLog mLog;
    VornTest::RecordingListener mListenerOfA{"a", mLog};
    VornTest::RecordingListener mListenerOfB{"b", mLog};
};

constexpr const char* kGraphHead =
    "digraph VornStations {\n"
    "  rankdir=LR;\n"
    "  node [shape=box, style=rounded, fontname=\"Helvetica\", fontsize=11];\n"
    "  edge [fontname=\"Helvetica\", fontsize=9];\n";

// The relaying stations come first, then the other created ones, then one box
// with those not created.
TEST_F(SmallRegistry, GraphShowsEachStationItsCountsStateAndRelays)
{
    std::ostringstream graph;
    Vorn::Diagnostics::WriteStationGraph(graph);
    // The whole text is compared, so the order of the lines is part of what is tested. In the last
    // box the quoted name stands before c although it was registered after it, which agrees with
    // an order by characters: a quote sorts before a letter.
    EXPECT_EQ(
        graph.str(),
        std::string(kGraphHead) +
            "  \"vorn.test.graph.a\" [label=\"vorn.test.graph.a\\nlisteners 2, retains 0\"];\n"
            "  \"vorn.test.graph.b\" [label=\"vorn.test.graph.b\\nlisteners 1, retains "
            "1\\nnot broadcasting\", style=\"rounded,dotted\"];\n"
            "  \"vorn.test.graph.d\" [label=\"vorn.test.graph.d\\nlisteners 0, retains "
            "1\\ndisposal pending\"];\n"
            "  \"vorn.test.graph.a\" -> \"vorn.test.graph.b\" [label=\"relays\"];\n"
            "  \"registered, not created\" [shape=note, style=dashed, label=\"registered, "
            "not created\\nvorn.test.graph.\\\"q\\\\\\\"\\lvorn.test.graph.c\\l\"];\n"
            "}\n");
}

// Names given by the host, those of the predefined stations and that of a
// unique identifier; the stations not created left out.
TEST_F(SmallRegistry, GraphNamesEveryStationAndLeavesOutThoseNotCreatedOnRequest)
{
    const ImmutableString unique = StationRegistry::RegisterUniqueStation();
    // The retain makes the station come into being. Registered only, it would count as not created
    // and be left out of this graph. The same holds for the idle station below.
    StationUtils::RetainStation(unique);
    StationRegistry::RegisterStation(Vorn::kStation_Idle, nullptr);
    StationUtils::RetainStation(Vorn::kStation_Idle);
    Vorn::Diagnostics::StationGraphOptions options;
    options.mLeaveOutUncreated = true;
    options.mTopToBottom = true;
    // The name given to a contains quotes, to test the escaping of host names. The one given to c
    // must not bring c back: c was never created, so neither its identifier nor "never made" may
    // appear.
    options.mNames = {{"vorn.test.graph.a", "source \"A\""}, {"vorn.test.graph.c", "never made"}};
    std::ostringstream out;
    Vorn::Diagnostics::WriteStationGraph(out, options);
    const std::string graph = out.str();

    for (const std::string& expected :
         {std::string("  rankdir=TB;\n"),
          std::string("[label=\"source \\\"A\\\"\\nvorn.test.graph.a\\nlisteners 2"),
          std::string("[label=\"kStation_Idle\\nvorn.idle\\nlisteners 0, retains 1\"]"),
          "[label=\"unique station\\n" + std::string(unique.c_str()) + "\\nlisteners 0"}) {
        EXPECT_NE(graph.find(expected), std::string::npos) << expected << " in\n" << graph;
    }
    for (const char* absent : {"not created", "vorn.test.graph.c", "never made"}) {
        EXPECT_EQ(graph.find(absent), std::string::npos) << absent << " in\n" << graph;
    }
    // Every node carries a label, so that none is drawn as a bare identifier.
    std::istringstream lines(graph);
    std::string line;
    while (std::getline(lines, line)) {
        // Nodes and edges both begin with two spaces and a quote, and only edges contain the
        // arrow. A call of rfind with position 0 can match only at the start of the line, so this
        // is a prefix test.
        if (line.rfind("  \"", 0) == 0 && line.find(" -> ") == std::string::npos) {
            EXPECT_NE(line.find("[label=\""), std::string::npos) << line;
        }
    }
    // Both retains raised in the test are given back before the fixture ends the registry.
    StationUtils::ReleaseStation(unique);
    StationUtils::ReleaseStation(Vorn::kStation_Idle);
}

// A stream buffer whose every write needs the registry and a station's lock on
// another thread, and waits for it: it would wait for ever if the graph were
// written with either lock held.
class RegistryCallingBuffer : public std::streambuf {
protected:
    // No put area is ever set, so nothing is buffered: runs of characters arrive here and single
    // ones in overflow. Both have to make the call from the other thread, or some writes would go
    // unchecked.
    std::streamsize xsputn(const char* inText, std::streamsize inCount) override
    {
        CallFromAnotherThread();
        mText.append(inText, static_cast<std::size_t>(inCount));
        return inCount;
    }
    int_type overflow(int_type inChar) override
    {
        CallFromAnotherThread();
        if (!traits_type::eq_int_type(inChar, traits_type::eof())) {
            mText += traits_type::to_char_type(inChar);
        }
        // Returning end-of-file would report a failed write, so not_eof gives another value even
        // when end-of-file itself was passed in.
        return traits_type::not_eof(inChar);
    }

public:
    std::string mText;
    bool mHadListeners = false;

private:
    void CallFromAnotherThread()
    {
        // It must be another thread, because a recursive lock held by the writing thread would
        // simply be taken again on that thread and go unnoticed. The join also makes mHadListeners
        // readable afterwards without a lock.
        std::thread([this] {
            StationRegistry::RegisterStation(kStation, nullptr);
            mHadListeners = StationUtils::HasListeners(kA);
        }).join();
    }
};

TEST_F(SmallRegistry, GraphIsWrittenWithNoLockOfTheLibraryHeld)
{
    RegistryCallingBuffer buffer;
    std::ostream stream(&buffer);
    Vorn::Diagnostics::WriteStationGraph(stream);
    // Station a has listeners, so true shows that the calls from the other thread were really made
    // and answered. A lock held during the writing would show as a test that hangs, not as a
    // failed expectation.
    EXPECT_TRUE(buffer.mHadListeners);
    EXPECT_NE(buffer.mText.find("\"vorn.test.graph.a\" -> \"vorn.test.graph.b\""),
              std::string::npos);
    // The station registered by the stream came after the snapshot.
    EXPECT_EQ(buffer.mText.find(kStation.c_str()), std::string::npos);
}

}  // namespace
