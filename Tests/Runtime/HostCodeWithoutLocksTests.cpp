// Host code that the library runs (station destructors, queued calls, the
// adaptor's wake-up handler, a copy of a queued function, the report handler)
// runs with no lock of the library held, and the final Terminate waits for no
// other thread: host code there may wait for another thread that calls into
// the library.
//
// A fault shows as a thread blocked for good. Each test waits for the other
// thread at most kBound, which only a failing test reaches, and then lets the
// blocked code go on, so that the failure is reported instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "Diagnostics/DiagnosticsSupport.h"
#include "Support/Latch.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "Support/WaitWatch.h"
#include "VornFoundation/ThreadManager.h"
#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace {

using hesk::utility::ImmutableString;
namespace Messaging = Vorn::Messaging;

constexpr std::chrono::seconds kBound(10);

class Ping : public Vorn::MessageImpl<Ping> {};

// Runs inCall on a thread of its own. Finished waits for it for at most
// kBound; the thread is joined on destruction.
class OtherThread {
public:
    explicit OtherThread(std::function<void()> inCall)
        : mThread([this, call = std::move(inCall)] {
              call();
              std::lock_guard<std::mutex> lock(mMutex);
              mDone = true;
              mChanged.notify_all();
          })
    {
    }
    ~OtherThread() { mThread.join(); }
    OtherThread(const OtherThread&) = delete;
    OtherThread& operator=(const OtherThread&) = delete;

    bool Finished()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kBound, [this] { return mDone; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mDone = false;
    std::thread mThread;
};

// Opens inBlocked after kBound unless Finished is called first: the step
// under test is then stuck on host code that waits at inBlocked, and the test
// fails instead of hanging.
class Rescue {
public:
    explicit Rescue(VornTest::Latch& inBlocked)
        : mThread([this, &inBlocked] {
              std::unique_lock<std::mutex> lock(mMutex);
              if (!mChanged.wait_for(lock, kBound, [this] { return mFinished; })) {
                  mRescued = true;
                  inBlocked.CountDown();
              }
          })
    {
    }
    ~Rescue()
    {
        Finished();
        mThread.join();
    }
    Rescue(const Rescue&) = delete;
    Rescue& operator=(const Rescue&) = delete;

    void Finished()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFinished = true;
        mChanged.notify_all();
    }
    // Whether the step had to be let go on; read once Finished was called.
    bool Rescued()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRescued;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mFinished = false;
    bool mRescued = false;
    std::thread mThread;
};

// --- Host code run by the final Terminate ---------------------------------

// A module's thread that brackets its own use of the library, as
// MessagingScope does: it takes the lifecycle lock.
void ModuleThreadUsingTheLibrary()
{
    const Vorn::MessagingScope messaging;
    Vorn::StationUtils::PostMessageToUIThread(Vorn::kStation_StatusBar, Ping(), true);
}

std::function<void()> sOnDestruction;

class HostStation : public Vorn::Station {
public:
    using Vorn::Station::Station;
    ~HostStation() override
    {
        if (sOnDestruction) {
            sOnDestruction();
        }
    }
};

Vorn::Station* CreateHostStation(const ImmutableString& inStationID)
{
    return new HostStation(inStationID);
}

struct TeardownCase {
    const char* mName;
    // Puts inWait where the final Terminate runs it.
    void (*mArrange)(std::function<void()> inWait);
};

void PrintTo(const TeardownCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

const ImmutableString kHostStation = ImmutableString::CreateStatic("test.nolock.host");

const TeardownCase kTeardownCases[] = {
    {"StationDestructor",
     [](std::function<void()> inWait) {
         sOnDestruction = std::move(inWait);
         Vorn::StationRegistry::RegisterStation(kHostStation, &CreateHostStation);
         ASSERT_NE(Vorn::StationRegistry::FindStation(kHostStation), nullptr);
     }},
    {"QueuedCall", [](std::function<void()> inWait) { Vorn::AsyncCallFromMainThread(inWait); }},
};

class TeardownHostCode : public ::testing::TestWithParam<TeardownCase> {};

TEST_P(TeardownHostCode, MayWaitForAThreadThatStartsAndStopsTheLibrary)
{
    Messaging::Initialize();
    VornTest::Latch moduleDone;
    std::unique_ptr<std::thread> module;
    bool moduleFinishedFirst = false;
    GetParam().mArrange([&] {
        module = std::make_unique<std::thread>([&] {
            ModuleThreadUsingTheLibrary();
            moduleFinishedFirst = true;
            moduleDone.CountDown();
        });
        moduleDone.Wait();
    });
    {
        Rescue rescue(moduleDone);
        Messaging::Terminate();
        rescue.Finished();
        EXPECT_FALSE(rescue.Rescued()) << "the module's thread waited for the Terminate";
    }
    ASSERT_NE(module, nullptr) << "the final Terminate did not run the host code";
    module->join();
    sOnDestruction = nullptr;
    EXPECT_TRUE(moduleFinishedFirst);
    // Both stops are complete: nothing is left running.
    EXPECT_FALSE(Messaging::MainThreadEventLoop());
    EXPECT_EQ(Vorn::StationRegistry::FindStation(Vorn::kStation_StatusBar), nullptr);
    EXPECT_EQ(Vorn::StationRegistry::FindStation(kHostStation), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, TeardownHostCode, ::testing::ValuesIn(kTeardownCases),
                         [](const ::testing::TestParamInfo<TeardownCase>& inInfo) {
                             return std::string(inInfo.param.mName);
                         });

// --- A post that is inside the queue while the main thread stops ----------

std::atomic<bool> sArmedCopy{false};
VornTest::Latch* sInHostCode = nullptr;
VornTest::Latch* sMainThreadGoesOn = nullptr;

// On a worker, the first copy after arming is the queue's own copy, made
// inside the library's queuing call: it waits for the main thread.
struct WaitingCopy {
    std::shared_ptr<int> mLife;
    std::atomic<int>* mRuns;

    WaitingCopy(std::shared_ptr<int> inLife, std::atomic<int>* inRuns)
        : mLife(std::move(inLife)), mRuns(inRuns)
    {
    }
    WaitingCopy(const WaitingCopy& inOther) : mLife(inOther.mLife), mRuns(inOther.mRuns)
    {
        if (sArmedCopy.exchange(false)) {
            sInHostCode->CountDown();
            sMainThreadGoesOn->Wait();
        }
    }
    WaitingCopy& operator=(const WaitingCopy&) = delete;
    void operator()() const { ++*mRuns; }
};

// Where the worker's host code waits for the main thread: in the adaptor's
// wake-up handler or in its copy of the call. Either way the call is not in
// the queue yet when the final Terminate runs it: it comes in once the host
// code returns, and is destroyed unrun with the adaptor.
struct QueuingCase {
    const char* mName;
    bool mWaitsInTheCopy;
};

void PrintTo(const QueuingCase& inCase, std::ostream* outStream)
{
    *outStream << inCase.mName;
}

class QueuingHostCode : public ::testing::TestWithParam<QueuingCase> {};

TEST_P(QueuingHostCode, WaitingForTheMainThreadDoesNotHoldUpTheFinalTerminate)
{
    const QueuingCase& queuing = GetParam();
    const DiagnosticsTest::LogCapture log;
    VornTest::Latch inHostCode;
    VornTest::Latch mainThreadGoesOn;
    sInHostCode = &inHostCode;
    sMainThreadGoesOn = &mainThreadGoesOn;
    Messaging::Initialize();
    const auto before = Vorn::Diagnostics::GetCounters();
    boost::weak_ptr<hesk::threads::AsyncEventLoopAdaptor> adaptor;
    {
        const auto held = Messaging::MainThreadEventLoop();
        adaptor = held;
        if (!queuing.mWaitsInTheCopy) {
            held->SetWakeUpHandler([] {
                if (!Vorn::ThreadManager::CurrentThreadIsMainThread()) {
                    sInHostCode->CountDown();
                    sMainThreadGoesOn->Wait();
                }
            });
        }
    }
    std::atomic<int> runs{0};
    std::weak_ptr<int> call;
    std::thread worker;
    {
        const auto life = std::make_shared<int>(0);
        call = life;
        const boost::function<void()> function = WaitingCopy(life, &runs);
        worker = std::thread([function, &queuing] {
            sArmedCopy = queuing.mWaitsInTheCopy;
            Vorn::AsyncCallFromMainThread(function);
        });
    }
    inHostCode.Wait();

    {
        Rescue rescue(mainThreadGoesOn);
        Messaging::Terminate();
        rescue.Finished();
        EXPECT_FALSE(rescue.Rescued()) << "the final Terminate waited for the worker";
    }
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(Messaging::MainThreadEventLoop());
    // The worker is still inside the adaptor, which stays alive for it.
    EXPECT_FALSE(adaptor.expired());

    mainThreadGoesOn.CountDown();
    worker.join();
    EXPECT_TRUE(adaptor.expired());
    EXPECT_TRUE(call.expired());
    EXPECT_EQ(runs, 0);
    const auto after = Vorn::Diagnostics::GetCounters();
    EXPECT_EQ(after.mCallsQueued - before.mCallsQueued, 1u);
    EXPECT_EQ(after.mQueuedCallsDropped - before.mQueuedCallsDropped, 1u);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"VornMessaging: queued calls dropped, the "
                                                     "library let go of its queue unrun: 1 call"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuingHostCode,
                         ::testing::Values(QueuingCase{"WakeUpHandler", false},
                                           QueuingCase{"CopyOfTheCall", true}),
                         [](const ::testing::TestParamInfo<QueuingCase>& inInfo) {
                             return std::string(inInfo.param.mName);
                         });

// --- The report handler ---------------------------------------------------

// Reports run the hook, which stands for the host's report handler. It calls
// into the library on another thread and waits for that call.
class ReportHandler {
public:
    explicit ReportHandler(std::function<void()> inOtherThreadCall)
        : mCall(std::move(inOtherThreadCall))
    {
        mPrevious = hesk::testing::SetContractReportHook(
            [this](const hesk::testing::ContractReport& inReport) {
                mConditions.push_back(inReport.mCondition);
                mOthers.push_back(std::make_unique<OtherThread>(mCall));
                mAllFinished = mOthers.back()->Finished() && mAllFinished;
            });
    }
    ~ReportHandler() { hesk::testing::SetContractReportHook(mPrevious); }
    ReportHandler(const ReportHandler&) = delete;
    ReportHandler& operator=(const ReportHandler&) = delete;

    // Joins the other threads.
    void Join() { mOthers.clear(); }

    std::vector<std::string> mConditions;
    bool mAllFinished = true;

private:
    std::function<void()> mCall;
    std::vector<std::unique_ptr<OtherThread>> mOthers;
    hesk::testing::ContractReportHook mPrevious;
};

// A registration by raw pointer on another thread: the registration edges'
// lock.
void RegisterElsewhere()
{
    VornTest::DeliveryLog log;
    VornTest::RecordingListener listener("elsewhere", log);
    Vorn::Broadcaster broadcaster;
    broadcaster.AddListener(&listener);
}

TEST(ReportHandlerCallingTheLibrary, ARefusedRelayCycle)
{
    ReportHandler handler(&RegisterElsewhere);
    Vorn::Station first(ImmutableString::CreateStatic("test.nolock.first"));
    Vorn::Station second(ImmutableString::CreateStatic("test.nolock.second"));
    first.AddListener(&second);
    second.AddListener(&first);
    handler.Join();
    EXPECT_EQ(handler.mConditions, (std::vector<std::string>{"!ClosesRelayCycle(inListener)"}));
    EXPECT_TRUE(handler.mAllFinished);
    EXPECT_FALSE(second.HasListener(&first));
}

TEST(ReportHandlerCallingTheLibrary, AnUnmatchedTerminate)
{
    ReportHandler handler([] {
        Messaging::Initialize();
        Messaging::Terminate();
    });
    Messaging::Terminate();
    handler.Join();
    EXPECT_EQ(handler.mConditions, (std::vector<std::string>{"sInitializationCount > 0"}));
    EXPECT_TRUE(handler.mAllFinished);
}

// A listener registered again while a worker's removal of it waits, and
// removed again on another worker: the second removal is reported.
TEST(ReportHandlerCallingTheLibrary, ARemovalMadeWhileAnEarlierOneWaits)
{
    const VornTest::MainThreadScope mainThread;
    Vorn::Broadcaster broadcaster;
    VornTest::DeliveryLog log;
    ReportHandler handler([&broadcaster] {
        EXPECT_TRUE(broadcaster.HasListeners());
        RegisterElsewhere();
    });
    VornTest::WaitWatch watch;
    const auto target = boost::make_shared<VornTest::RecordingListener>("target", log);
    const boost::weak_ptr<Vorn::Listener> weak(target);
    VornTest::RecordingListener after("after", log);
    broadcaster.AddListener(&after);
    broadcaster.AddListener(weak);
    std::thread first;
    std::thread second;
    bool acted = false;
    target->SetReaction([&](VornTest::RecordingListener&, const Vorn::Message&) {
        if (acted) {
            return;
        }
        acted = true;
        first = std::thread([&] {
            broadcaster.RemoveListener(weak);
            watch.WorkerDone();
        });
        watch.WaitForWaitersOrDone(1, 1);
        broadcaster.AddListener(weak);
        second = std::thread([&] {
            broadcaster.RemoveListener(weak);
            watch.WorkerDone();
        });
        // The second removal has been reported and waits too.
        watch.WaitForWaitersOrDone(2, 2);
    });
    broadcaster.BroadcastMessage(Ping());
    first.join();
    second.join();
    handler.Join();
    EXPECT_EQ(handler.mConditions,
              (std::vector<std::string>{"mGateMap.find(inListener) == mGateMap.end()"}));
    EXPECT_TRUE(handler.mAllFinished);
    EXPECT_EQ(watch.Waiters(), 2u);
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"target", "after"}));
}

}  // namespace
