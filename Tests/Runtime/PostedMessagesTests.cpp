// Posting messages to the main thread and calling functions there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Support/ContractCapture.h"
#include "Support/Latch.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornFoundation/ThreadManager.h"
#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace PostedMessagesTest {

using hesk::utility::ImmutableString;

class EmptyPostedMessage : public Vorn::MessageImpl<EmptyPostedMessage> {};

// Members of mixed kinds, all derived from the poster and its sequence number,
// so that the receiver can tell whether a copy arrived intact.
class WorkerMessage : public Vorn::MessageImpl<WorkerMessage> {
public:
    WorkerMessage(int inWorker, int inSequence)
        : mWorker(inWorker),
          mSequence(inSequence),
          mStamp(static_cast<std::uint64_t>(inWorker) << 40 |
                 static_cast<std::uint64_t>(inSequence)),
          mOdd(inSequence % 2 == 1),
          mTag(ImmutableString::CreateDynamic(("worker." + std::to_string(inWorker)).c_str())),
          mText("posted by worker " + std::to_string(inWorker) + ", message " +
                std::to_string(inSequence))
    {
    }

    WorkerMessage(const WorkerMessage& inOther)
        : Vorn::MessageImpl<WorkerMessage>(inOther),
          mWorker(inOther.mWorker),
          mSequence(inOther.mSequence),
          mStamp(inOther.mStamp),
          mOdd(inOther.mOdd),
          mTag(inOther.mTag),
          mText(inOther.mText)
    {
        ++sCopies;
    }
    WorkerMessage& operator=(const WorkerMessage&) = default;

    bool IsIntact() const
    {
        const WorkerMessage expected(mWorker, mSequence);
        return mStamp == expected.mStamp && mOdd == expected.mOdd && mTag == expected.mTag &&
               std::string(mTag.c_str()) == expected.mTag.c_str() && mText == expected.mText;
    }

    int mWorker;
    int mSequence;
    std::uint64_t mStamp;
    bool mOdd;
    ImmutableString mTag;
    std::string mText;

    static std::atomic<int> sCopies;
};

std::atomic<int> WorkerMessage::sCopies{0};

struct Received {
    int mWorker;
    int mSequence;
    bool mIntact;
    bool mOnMainThread;
    const Vorn::Message* mObject;
};

class PostedMessages : public ::testing::Test {
protected:
    PostedMessages()
    {
        Vorn::StationRegistry::RegisterStation(mStationID, nullptr);
        Vorn::StationUtils::AddListener(mStationID, &mListener);
        mListener.SetReaction([this](VornTest::RecordingListener&, const Vorn::Message& inMessage) {
            Received received{-1, -1, false, Vorn::ThreadManager::CurrentThreadIsMainThread(),
                              &inMessage};
            if (inMessage.GetMessageID() == Vorn::MessageImpl<WorkerMessage>::GetClassMessageID()) {
                const auto& message = static_cast<const WorkerMessage&>(inMessage);
                received.mWorker = message.mWorker;
                received.mSequence = message.mSequence;
                received.mIntact = message.IsIntact();
            }
            mReceived.push_back(received);
        });
    }

    VornTest::LibraryScope mLibrary;
    VornTest::ContractCapture mReports;
    const ImmutableString mStationID = ImmutableString::CreateStatic("test.posted.station");
    VornTest::DeliveryLog mLog;
    VornTest::RecordingListener mListener{"listener", mLog};
    std::vector<Received> mReceived;
};

TEST_F(PostedMessages, PostsFromSeveralWorkersAreEachDeliveredOnceIntactAfterTheFlush)
{
    constexpr int kWorkers = 4;
    constexpr int kPostsPerWorker = 50;
    VornTest::Latch start(1);
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([this, worker, &start] {
            start.Wait();
            for (int sequence = 0; sequence < kPostsPerWorker; ++sequence) {
                // The poster's message dies at once; only the copy travels.
                const WorkerMessage message(worker, sequence);
                Vorn::StationUtils::PostMessageToUIThread(mStationID, message, false);
            }
            Vorn::StationUtils::PostMessageToUIThread(mStationID, EmptyPostedMessage(), false);
        });
    }
    start.CountDown();
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_TRUE(mReceived.empty()) << "delivered before the main thread ran its queue";

    Vorn::StationUtils::FlushPostedMessagesOnUIThread();

    std::map<std::pair<int, int>, int> deliveries;
    int empties = 0;
    for (const auto& received : mReceived) {
        EXPECT_TRUE(received.mOnMainThread);
        if (received.mWorker < 0) {
            ++empties;
            continue;
        }
        EXPECT_TRUE(received.mIntact) << received.mWorker << ":" << received.mSequence;
        ++deliveries[{received.mWorker, received.mSequence}];
    }
    EXPECT_EQ(empties, kWorkers);
    ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(kWorkers * kPostsPerWorker));
    for (const auto& [post, count] : deliveries) {
        EXPECT_EQ(count, 1) << post.first << ":" << post.second;
    }

    const std::size_t delivered = mReceived.size();
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(mReceived.size(), delivered);
    EXPECT_TRUE(mReports.Reports().empty());
}

struct MainThreadPostCase {
    const char* mName;
    bool mAlwaysPost;
    bool mDeliveredDuringTheCall;
};

void PrintTo(const MainThreadPostCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class PostedMessagesOnTheMainThread : public PostedMessages,
                                      public ::testing::WithParamInterface<MainThreadPostCase> {};

TEST_P(PostedMessagesOnTheMainThread, AreDeliveredOnceEitherAtOnceOrAtTheFlush)
{
    const WorkerMessage message(1, 2);
    Vorn::StationUtils::PostMessageToUIThread(mStationID, message, GetParam().mAlwaysPost);

    if (GetParam().mDeliveredDuringTheCall) {
        ASSERT_EQ(mReceived.size(), 1u);
        EXPECT_EQ(mReceived[0].mObject, &message) << "the immediate path makes no copy";
    } else {
        EXPECT_TRUE(mReceived.empty());
    }

    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    ASSERT_EQ(mReceived.size(), 1u);
    EXPECT_TRUE(mReceived[0].mIntact);
    EXPECT_EQ(mReceived[0].mSequence, 2);
    if (!GetParam().mDeliveredDuringTheCall) {
        EXPECT_NE(mReceived[0].mObject, &message);
    }
}

INSTANTIATE_TEST_SUITE_P(, PostedMessagesOnTheMainThread,
                         ::testing::Values(MainThreadPostCase{"Immediate", false, true},
                                           MainThreadPostCase{"AlwaysPost", true, false}),
                         [](const ::testing::TestParamInfo<MainThreadPostCase>& inInfo) {
                             return inInfo.param.mName;
                         });

TEST_F(PostedMessages, PostReachesOnlyTheListenersOfItsStation)
{
    const ImmutableString otherID = ImmutableString::CreateStatic("test.posted.other");
    Vorn::StationRegistry::RegisterStation(otherID, nullptr);
    VornTest::RecordingListener elsewhere("elsewhere", mLog);
    Vorn::StationUtils::AddListener(otherID, &elsewhere);

    std::thread poster([this] {
        Vorn::StationUtils::PostMessageToUIThread(mStationID, WorkerMessage(0, 0), false);
    });
    poster.join();
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();

    EXPECT_EQ(mLog.Names(), std::vector<std::string>{"listener"});
}

TEST_F(PostedMessages, StationIsLookedUpWhenTheQueueRuns)
{
    const ImmutableString laterID = ImmutableString::CreateStatic("test.posted.later");
    Vorn::StationUtils::PostMessageToUIThread(mStationID, WorkerMessage(0, 1), true);
    Vorn::StationUtils::PostMessageToUIThread(laterID, WorkerMessage(0, 2), true);

    // Between the posts and the flush, the first station goes and the second
    // comes.
    Vorn::StationRegistry::DisposeStation(mStationID);
    ASSERT_EQ(Vorn::StationRegistry::FindStation(mStationID), nullptr);
    Vorn::StationRegistry::RegisterStation(laterID, nullptr);
    Vorn::StationUtils::AddListener(laterID, &mListener);

    Vorn::StationUtils::FlushPostedMessagesOnUIThread();

    ASSERT_EQ(mReceived.size(), 1u);
    EXPECT_EQ(mReceived[0].mSequence, 2);
    EXPECT_TRUE(mReports.Reports().empty());
}

TEST_F(PostedMessages, PostWhoseCopyCannotBeMadeThrowsAndQueuesNothing)
{
    hesk::testing::FailNextSmallBlockAllocations(1);
    EXPECT_THROW(Vorn::StationUtils::PostMessageToUIThread(mStationID, WorkerMessage(0, 0), true),
                 std::bad_alloc);
    hesk::testing::FailNextSmallBlockAllocations(0);

    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    EXPECT_TRUE(mReceived.empty());
}

TEST_F(PostedMessages, CallFromTheMainThreadRunsOnceAtTheNextFlushNeverInsideTheCall)
{
    std::vector<bool> runsOnMainThread;
    const auto call = [&runsOnMainThread] {
        runsOnMainThread.push_back(Vorn::ThreadManager::CurrentThreadIsMainThread());
    };

    Vorn::AsyncCallFromMainThread(call);
    EXPECT_TRUE(runsOnMainThread.empty());
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(runsOnMainThread, std::vector<bool>{true});

    std::thread worker([&call] { Vorn::AsyncCallFromMainThread(call); });
    worker.join();
    EXPECT_EQ(runsOnMainThread.size(), 1u);
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(runsOnMainThread, (std::vector<bool>{true, true}));

    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    EXPECT_EQ(runsOnMainThread.size(), 2u);
}

// Posts and calls from a worker thread and, forced, from this thread; none of
// them may ever arrive.
struct StoppedTraffic {
    std::atomic<int> mCalls{0};

    void Send(const ImmutableString& inStationID)
    {
        const auto call = [this] { ++mCalls; };
        std::thread worker([&] {
            Vorn::StationUtils::PostMessageToUIThread(inStationID, WorkerMessage(9, 9), false);
            Vorn::AsyncCallFromMainThread(call);
        });
        worker.join();
        Vorn::StationUtils::PostMessageToUIThread(inStationID, WorkerMessage(9, 9), true);
        Vorn::AsyncCallFromMainThread(call);
        Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    }
};

enum class StoppedPhase { kBeforeInitialize, kAfterFinalTerminate };

const char* PhaseName(StoppedPhase inPhase)
{
    return inPhase == StoppedPhase::kBeforeInitialize ? "BeforeInitialize" : "AfterFinalTerminate";
}

void PrintTo(StoppedPhase inPhase, std::ostream* outStream)
{
    *outStream << PhaseName(inPhase);
}

class PostedMessagesWhileStopped : public ::testing::TestWithParam<StoppedPhase> {};

TEST_P(PostedMessagesWhileStopped, AreDroppedWithoutAReport)
{
    VornTest::ContractCapture reports;
    const ImmutableString stationID = ImmutableString::CreateStatic("test.posted.stopped");
    if (GetParam() == StoppedPhase::kAfterFinalTerminate) {
        VornTest::LibraryScope earlier;
    }

    StoppedTraffic traffic;
    const int copies = WorkerMessage::sCopies;
    traffic.Send(stationID);
    EXPECT_EQ(WorkerMessage::sCopies - copies, 2) << "each post copies its message, then drops it";

    VornTest::LibraryScope library;
    Vorn::StationRegistry::RegisterStation(stationID, nullptr);
    VornTest::DeliveryLog log;
    VornTest::RecordingListener listener("listener", log);
    Vorn::StationUtils::AddListener(stationID, &listener);
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();

    EXPECT_TRUE(log.Deliveries().empty());
    EXPECT_EQ(traffic.mCalls, 0);
    EXPECT_TRUE(reports.Reports().empty());
}

INSTANTIATE_TEST_SUITE_P(, PostedMessagesWhileStopped,
                         ::testing::Values(StoppedPhase::kBeforeInitialize,
                                           StoppedPhase::kAfterFinalTerminate),
                         [](const ::testing::TestParamInfo<StoppedPhase>& inInfo) {
                             return std::string(PhaseName(inInfo.param));
                         });

// A message that counts its live copies and shares a token with them.
class TokenMessage : public Vorn::MessageImpl<TokenMessage> {
public:
    explicit TokenMessage(std::shared_ptr<int> inToken) : mToken(std::move(inToken)) { ++sLive; }
    TokenMessage(const TokenMessage& inOther)
        : Vorn::MessageImpl<TokenMessage>(inOther), mToken(inOther.mToken)
    {
        ++sLive;
    }
    TokenMessage& operator=(const TokenMessage&) = delete;
    ~TokenMessage() override { --sLive; }

    std::shared_ptr<int> mToken;
    static std::atomic<int> sLive;
};

std::atomic<int> TokenMessage::sLive{0};

// One way of handing work to the main thread, with a token that whatever is
// kept of it holds.
struct AfterStopCase {
    const char* mName;
    bool mFromWorker;
    bool mPostsAMessage;
};

void PrintTo(const AfterStopCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class PostedAfterTheFinalTerminate : public ::testing::TestWithParam<AfterStopCase> {};

TEST_P(PostedAfterTheFinalTerminate, IsKeptNowhereAndNothingRunsLaterOrTwice)
{
    const AfterStopCase& afterStop = GetParam();
    const ImmutableString stationID = ImmutableString::CreateStatic("test.posted.afterstop");
    VornTest::DeliveryLog log;
    VornTest::RecordingListener listener("listener", log);
    int runs = 0;
    const auto handOver = [&](const std::shared_ptr<int>& inToken) {
        const auto send = [&] {
            if (afterStop.mPostsAMessage) {
                Vorn::StationUtils::PostMessageToUIThread(stationID, TokenMessage(inToken), true);
            } else {
                Vorn::AsyncCallFromMainThread([inToken, &runs] { ++runs; });
            }
        };
        if (afterStop.mFromWorker) {
            std::thread(send).join();
        } else {
            send();
        }
    };

    // Running: what is handed over runs once.
    Vorn::Messaging::Initialize();
    Vorn::StationRegistry::RegisterStation(stationID, nullptr);
    Vorn::StationUtils::AddListener(stationID, &listener);
    const auto before = std::make_shared<int>(0);
    handOver(before);
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    const int runsWhileRunning = runs;
    const std::size_t deliveriesWhileRunning = log.Deliveries().size();
    EXPECT_EQ(runsWhileRunning + static_cast<int>(deliveriesWhileRunning), 1);
    Vorn::Messaging::Terminate();

    // Stopped: nothing of it is kept.
    const auto after = std::make_shared<int>(0);
    handOver(after);
    EXPECT_EQ(after.use_count(), 1);
    EXPECT_EQ(TokenMessage::sLive, 0);

    Vorn::Messaging::Initialize();
    Vorn::StationRegistry::RegisterStation(stationID, nullptr);
    Vorn::StationUtils::AddListener(stationID, &listener);
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    Vorn::Messaging::Terminate();

    EXPECT_EQ(runs, runsWhileRunning);
    EXPECT_EQ(log.Deliveries().size(), deliveriesWhileRunning);
    EXPECT_EQ(before.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(, PostedAfterTheFinalTerminate,
                         ::testing::Values(AfterStopCase{"MessageFromAWorker", true, true},
                                           AfterStopCase{"MessageFromTheMainThread", false, true},
                                           AfterStopCase{"CallFromAWorker", true, false},
                                           AfterStopCase{"CallFromTheMainThread", false, false}),
                         [](const ::testing::TestParamInfo<AfterStopCase>& inInfo) {
                             return inInfo.param.mName;
                         });

}  // namespace PostedMessagesTest
