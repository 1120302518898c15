// What becomes of queued and racing work when the library stops: a final
// Terminate that fails, one on a thread that cannot run the queue, and one
// that many threads keep posting through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/function.hpp>

#include "Diagnostics/DiagnosticsSupport.h"
#include "Support/Blocking.h"
#include "Support/ContractCapture.h"
#include "Support/Latch.h"
#include "Support/RecordingListener.h"
#include "Support/WaitWatch.h"
#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace StoppingTest {

using hesk::utility::ImmutableString;
namespace Messaging = Vorn::Messaging;
namespace Utils = Vorn::StationUtils;
using VornTest::Watchdog;

// Runs inOnDestroy when the last copy of whatever shares it goes.
struct DestructionSignal {
    explicit DestructionSignal(std::function<void()> inOnDestroy)
        : mOnDestroy(std::move(inOnDestroy))
    {
    }
    DestructionSignal(const DestructionSignal&) = delete;
    DestructionSignal& operator=(const DestructionSignal&) = delete;
    ~DestructionSignal() { mOnDestroy(); }

    std::function<void()> mOnDestroy;
};

// A message whose copies are counted while they live.
class CountedMessage : public Vorn::MessageImpl<CountedMessage> {
public:
    explicit CountedMessage(std::shared_ptr<std::atomic<bool>> inDelivered)
        : mDelivered(std::move(inDelivered))
    {
        ++sLive;
    }
    CountedMessage(const CountedMessage& inOther)
        : Vorn::MessageImpl<CountedMessage>(inOther), mDelivered(inOther.mDelivered)
    {
        ++sLive;
    }
    CountedMessage& operator=(const CountedMessage&) = delete;
    ~CountedMessage() override { --sLive; }

    std::shared_ptr<std::atomic<bool>> mDelivered;
    static std::atomic<int> sLive;
};

std::atomic<int> CountedMessage::sLive{0};

// A final Terminate whose queued call throws leaves the library stopped, as
// Messaging.h and Diagnostics.h describe the stopped library: no adaptor, no
// queue, and the calls behind the failing one destroyed unrun, counted and
// logged as dropped. What their destruction posts is dropped too.
TEST(Stopping, FailedFinalTerminateLeavesTheLibraryStoppedWithItsQueueLetGoOf)
{
    const DiagnosticsTest::LogCapture log;
    Messaging::Initialize();
    const auto before = Vorn::Diagnostics::GetCounters();
    int leftBehindRuns = 0;
    int postedByItsDestruction = 0;
    std::weak_ptr<DestructionSignal> leftBehind;
    Vorn::AsyncCallFromMainThread([] { throw std::runtime_error("queued call failed"); });
    {
        // Stays queued behind the failing call; its destruction posts.
        auto signal = std::make_shared<DestructionSignal>([&postedByItsDestruction] {
            Vorn::AsyncCallFromMainThread([&postedByItsDestruction] { ++postedByItsDestruction; });
        });
        leftBehind = signal;
        Vorn::AsyncCallFromMainThread([signal, &leftBehindRuns] { ++leftBehindRuns; });
        Vorn::AsyncCallFromMainThread([&leftBehindRuns] { ++leftBehindRuns; });
    }

    EXPECT_THROW(Messaging::Terminate(), std::runtime_error);

    EXPECT_FALSE(Messaging::MainThreadEventLoop());
    const auto after = Vorn::Diagnostics::GetCounters();
    EXPECT_EQ(after.mQueueLength, 0u);
    EXPECT_EQ(after.mHighestQueueLength, 0u);
    EXPECT_TRUE(leftBehind.expired());
    EXPECT_EQ(after.mQueuedCallsDropped - before.mQueuedCallsDropped, 2u);
    EXPECT_EQ(after.mPostedWhileStopped - before.mPostedWhileStopped, 1u);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "VornMessaging: queued calls dropped, the library let go of its queue unrun: 2 "
                  "calls",
                  "VornMessaging: main-thread call dropped, the library is stopped"}));

    // The library is stopped: a call now is kept nowhere, and nothing of the
    // old queue runs after the next start.
    const auto keptBy = std::make_shared<int>(0);
    Vorn::AsyncCallFromMainThread([keptBy] {});
    EXPECT_EQ(keptBy.use_count(), 1);
    Messaging::Initialize();
    Utils::FlushPostedMessagesOnUIThread();
    Messaging::Terminate();
    EXPECT_EQ(leftBehindRuns, 0);
    EXPECT_EQ(postedByItsDestruction, 0);
}

TEST(Stopping, FinalTerminateOnAThreadThatCannotRunTheQueueDestroysTheQueuedCallsUnrun)
{
    VornTest::ContractCapture reports;
    Messaging::Initialize();
    int runs = 0;
    std::weak_ptr<int> queuedCall;
    std::weak_ptr<std::atomic<bool>> postedMessage;
    {
        const auto call = std::make_shared<int>(0);
        queuedCall = call;
        Vorn::AsyncCallFromMainThread([call, &runs] { ++runs; });
        const auto delivered = std::make_shared<std::atomic<bool>>(false);
        postedMessage = delivered;
        Utils::PostMessageToUIThread(Vorn::kStation_AppSuspend, CountedMessage(delivered), true);
    }
    ASSERT_EQ(CountedMessage::sLive, 1);

    bool destroyedWhenTerminateReturned = false;
    std::thread other([&] {
        Messaging::Terminate();
        destroyedWhenTerminateReturned =
            queuedCall.expired() && postedMessage.expired() && CountedMessage::sLive == 0;
    });
    other.join();

    EXPECT_TRUE(destroyedWhenTerminateReturned);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(reports.Reports().empty());

    Messaging::Initialize();
    Utils::FlushPostedMessagesOnUIThread();
    Messaging::Terminate();
    EXPECT_EQ(runs, 0);
}

// Counts the live copies of a queued call's function object.
struct CountedCopy {
    explicit CountedCopy(std::atomic<int>& inLive) : mLive(&inLive) { ++*mLive; }
    CountedCopy(const CountedCopy& inOther) : mLive(inOther.mLive) { ++*mLive; }
    CountedCopy& operator=(const CountedCopy&) = delete;
    ~CountedCopy() { --*mLive; }

    std::atomic<int>* mLive;
};

TEST(Stopping, FinalTerminateEndsWhileManyThreadsKeepPostingAndEachPostRunsOnceOrIsDropped)
{
    constexpr int kThreads = 64;
    const ImmutableString stationID = ImmutableString::CreateStatic("test.stopping.station");
    VornTest::DeliveryLog log;
    VornTest::RecordingListener listener("listener", log);
    std::atomic<int> repeatedDeliveries{0};
    // Queued and not yet run. Until the stop begins the posters keep it
    // bounded, so that the work the stop has left to run does not depend on
    // how long the machine took to start them all; from then on they post
    // without a pause.
    constexpr int kBacklog = 2000;
    std::atomic<int> outstanding{0};
    std::atomic<bool> stopping{false};
    listener.SetReaction([&repeatedDeliveries, &outstanding](VornTest::RecordingListener&,
                                                             const Vorn::Message& inMessage) {
        if (inMessage.GetMessageID() == CountedMessage::GetClassMessageID()) {
            --outstanding;
            if (static_cast<const CountedMessage&>(inMessage).mDelivered->exchange(true)) {
                ++repeatedDeliveries;
            }
        }
    });
    Messaging::Initialize();
    Vorn::StationRegistry::RegisterStation(stationID, nullptr);
    Utils::AddListener(stationID, &listener);

    std::atomic<int> liveCalls{0};
    std::atomic<int> callRuns{0};
    std::atomic<int> repeatedRuns{0};
    std::atomic<int> sharedCallRuns{0};
    std::atomic<bool> stop{false};
    VornTest::Latch allPosting(kThreads);
    std::vector<std::thread> posters;
    for (int thread = 0; thread < kThreads; ++thread) {
        posters.emplace_back([&, thread] {
            // Made once: these posters do little but queue, as fast as they can.
            const boost::function<void()> sharedCall = [copy = CountedCopy(liveCalls),
                                                        &sharedCallRuns, &outstanding] {
                ++sharedCallRuns;
                --outstanding;
            };
            bool counted = false;
            while (!stop.load()) {
                if (counted && !stopping.load() && outstanding.load() > kBacklog) {
                    std::this_thread::yield();
                    continue;
                }
                ++outstanding;
                if (thread % 3 == 2) {
                    Vorn::AsyncCallFromMainThread(sharedCall);
                } else if (thread % 3 == 1) {
                    Utils::PostMessageToUIThread(
                        stationID, CountedMessage(std::make_shared<std::atomic<bool>>(false)),
                        false);
                } else {
                    const auto ran = std::make_shared<std::atomic<bool>>(false);
                    Vorn::AsyncCallFromMainThread([copy = CountedCopy(liveCalls), ran, &callRuns,
                                                   &repeatedRuns, &outstanding] {
                        ++callRuns;
                        --outstanding;
                        if (ran->exchange(true)) {
                            ++repeatedRuns;
                        }
                    });
                }
                if (!counted) {
                    counted = true;
                    allPosting.CountDown();
                } else if (stopping.load()) {
                    // A short rest after each post while the main thread stops
                    // and restarts: 64 threads still post throughout, but on a
                    // machine of two cores they no longer starve the main
                    // thread of the time it needs to run what they queued.
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            }
        });
    }
    allPosting.Wait();
    // Some of the traffic runs before the stop.
    for (int flush = 0; flush < 3; ++flush) {
        Utils::FlushPostedMessagesOnUIThread();
    }
    {
        const Watchdog watchdog(std::chrono::seconds(60), "the final Terminate");
        stopping = true;
        Messaging::Terminate();
    }
    {
        // Posts that read one adaptor race with its release and the next one.
        const Watchdog watchdog(std::chrono::seconds(60), "the restarts");
        for (int restart = 0; restart < 5; ++restart) {
            Messaging::Initialize();
            Utils::FlushPostedMessagesOnUIThread();
            Messaging::Terminate();
        }
    }
    stop = true;
    for (std::thread& poster : posters) {
        poster.join();
    }

    // Every copy was destroyed: run during the run or the Terminate, or
    // dropped.
    EXPECT_EQ(liveCalls, 0);
    EXPECT_EQ(CountedMessage::sLive, 0);
    EXPECT_EQ(repeatedRuns, 0);
    EXPECT_EQ(repeatedDeliveries, 0);
    EXPECT_GT(callRuns, 0);
    EXPECT_GT(log.CountFor("listener"), 0u);

    // Nothing of it runs later.
    const int runsBeforeRestart = callRuns;
    Messaging::Initialize();
    Utils::FlushPostedMessagesOnUIThread();
    Messaging::Terminate();
    EXPECT_EQ(callRuns, runsBeforeRestart);
}

}  // namespace StoppingTest
