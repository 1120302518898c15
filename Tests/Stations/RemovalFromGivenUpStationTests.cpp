// A worker removes a listener by station identifier (or ends a subscription
// to one) while the main thread is delivering to it through a station that
// has meanwhile left the registry: disposed of by the worker, disposed of and
// registered again, or disposed of by the handler itself. The removal returns
// only once that delivery has ended, whichever road it takes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Stations/StationProbes.h"
#include "Support/Latch.h"
#include "Support/MainThreadScope.h"
#include "Support/WaitWatch.h"
#include "VornMessaging.h"

namespace {

using hesk::utility::ImmutableString;
using StationTest::PingMessage;
using StationTest::StationCensus;
using Strings = std::vector<std::string>;
namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;

const ImmutableString kStation = ImmutableString::CreateStatic("test.removal.station");

// How the worker lets go of what listens.
enum class Road { kDisconnect, kDestroySubscription, kRemoveRawListener, kRemoveWeakListener };
// What became of the station before the worker's removal.
enum class Fate { kDisposedByWorker, kRegisteredAgain, kDisposedByHandler };
// How the main thread delivers through the station: a broadcast on the
// Station object, or a relay through it. (A broadcast by identifier holds the
// station registered until it ends.)
enum class Path { kStationObject, kRelay };

using RemovalCase = std::tuple<Road, Fate, Path>;

std::string CaseName(const ::testing::TestParamInfo<RemovalCase>& inInfo)
{
    static const char* const kRoads[] = {"Disconnect", "DestroySubscription", "RemoveRawListener",
                                         "RemoveWeakListener"};
    static const char* const kFates[] = {"DisposedByWorker", "RegisteredAgain",
                                         "DisposedByHandler"};
    static const char* const kPaths[] = {"StationObject", "Relay"};
    return std::string(kRoads[static_cast<int>(std::get<0>(inInfo.param))]) +
           kFates[static_cast<int>(std::get<1>(inInfo.param))] +
           kPaths[static_cast<int>(std::get<2>(inInfo.param))];
}

class EventLog {
public:
    void Add(const std::string& inEvent)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(inEvent);
    }
    Strings Events()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }

private:
    std::mutex mMutex;
    Strings mEvents;
};

// Logs its end; carried by the handler, so that it goes with it.
class Probe {
public:
    explicit Probe(EventLog& inLog) : mLog(&inLog) {}
    Probe(Probe&& inOther) noexcept : mLog(std::exchange(inOther.mLog, nullptr)) {}
    Probe& operator=(Probe&&) = delete;
    ~Probe()
    {
        if (mLog != nullptr) {
            mLog->Add("destroyed");
        }
    }

private:
    EventLog* mLog;
};

class CallingListener : public Vorn::Listener {
public:
    CallingListener(std::function<void()> inHeard, EventLog& inLog)
        : mHeard(std::move(inHeard)), mProbe(inLog)
    {
    }
    void ListenToMessage(const Vorn::Message&) override { mHeard(); }

private:
    std::function<void()> mHeard;
    Probe mProbe;
};

class RemovalFromGivenUpStation : public ::testing::TestWithParam<RemovalCase> {
protected:
    void SetUp() override
    {
        StationCensus::Reset();
        Registry::RegisterStation(kStation, &StationTest::CreateCountedStation);
        mStation = Registry::FindStation(kStation);
        mRelay.AddListener(mStation);
    }

    // Listens on the station with inHeard, the road's way.
    void Listen(std::function<void()> inHeard)
    {
        switch (mRoad) {
        case Road::kDisconnect:
        case Road::kDestroySubscription:
            mSubscription = std::make_unique<Vorn::Subscription>(Vorn::Subscribe(
                kStation, [inHeard, probe = Probe(mLog)](const PingMessage&) { inHeard(); }));
            break;
        case Road::kRemoveRawListener:
            mRawListener = std::make_unique<CallingListener>(inHeard, mLog);
            Utils::AddListener(kStation, mRawListener.get());
            break;
        case Road::kRemoveWeakListener:
            mWeakListener = boost::make_shared<CallingListener>(inHeard, mLog);
            Utils::AddListener(kStation, boost::weak_ptr<Vorn::Listener>(mWeakListener));
            break;
        }
    }

    // The worker's removal, then its release of what listened.
    void RemoveAndRelease()
    {
        switch (mRoad) {
        case Road::kDisconnect:
            mSubscription->Disconnect();
            mLog.Add("returned");
            break;
        case Road::kDestroySubscription:
            mSubscription.reset();
            mLog.Add("returned");
            break;
        case Road::kRemoveRawListener:
            Utils::RemoveListener(kStation, mRawListener.get());
            mLog.Add("returned");
            mRawListener.reset();
            break;
        case Road::kRemoveWeakListener:
            Utils::RemoveListener(kStation, boost::weak_ptr<Vorn::Listener>(mWeakListener));
            mLog.Add("returned");
            mWeakListener.reset();
            break;
        }
    }

    void Deliver()
    {
        PingMessage ping;
        if (mPath == Path::kRelay) {
            mRelay.BroadcastMessage(ping);
        } else {
            mStation->BroadcastMessage(ping);
        }
    }

    Strings Expected() const
    {
        // A subscription's handler goes inside the removal; a listener after it.
        if (mRoad == Road::kDisconnect || mRoad == Road::kDestroySubscription) {
            return Strings{"starts", "ends", "destroyed", "returned"};
        }
        return Strings{"starts", "ends", "returned", "destroyed"};
    }

    VornTest::LibraryScope mLibrary;
    const Road mRoad = std::get<0>(GetParam());
    const Fate mFate = std::get<1>(GetParam());
    const Path mPath = std::get<2>(GetParam());
    Vorn::Broadcaster mRelay;
    Vorn::Station* mStation = nullptr;
    EventLog mLog;
    std::unique_ptr<Vorn::Subscription> mSubscription;
    std::unique_ptr<CallingListener> mRawListener;
    boost::shared_ptr<CallingListener> mWeakListener;
};

TEST_P(RemovalFromGivenUpStation, ReturnsOnlyOnceTheDeliveryInProgressHasEnded)
{
    VornTest::WaitWatch watch;
    VornTest::Latch delivering;
    Listen([&] {
        mLog.Add("starts");
        if (mFate == Fate::kDisposedByHandler) {
            Registry::DisposeStation(kStation);
        }
        delivering.CountDown();
        // Until the worker waits at a gate, or has returned without waiting.
        watch.WaitForWaitersOrDone(1, 1);
        mLog.Add("ends");
    });
    std::thread worker([&] {
        delivering.Wait();
        if (mFate != Fate::kDisposedByHandler) {
            Registry::DisposeStation(kStation);
        }
        if (mFate == Fate::kRegisteredAgain) {
            Registry::RegisterStation(kStation, &StationTest::CreateCountedStation);
            ASSERT_NE(Registry::FindStation(kStation), nullptr);
        }
        RemoveAndRelease();
        watch.WorkerDone();
    });

    Deliver();
    worker.join();
    Utils::FlushPostedMessagesOnUIThread();

    EXPECT_EQ(mLog.Events(), Expected());
    // It waited: at the given-up station's gate, or, removing a raw listener
    // from the station registered again first, for the delivery through the
    // given-up one (a wait that sleeps at a gate in short steps, each seen).
    EXPECT_GE(watch.Waiters(), 1u);
    // The station given up went once its delivery had ended; one registered
    // again stays.
    EXPECT_EQ(StationCensus::Destroyed(), Strings{"test.removal.station"});
    EXPECT_EQ(StationCensus::Created().size(), mFate == Fate::kRegisteredAgain ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    , RemovalFromGivenUpStation,
    ::testing::Combine(::testing::Values(Road::kDisconnect, Road::kDestroySubscription,
                                         Road::kRemoveRawListener, Road::kRemoveWeakListener),
                       ::testing::Values(Fate::kDisposedByWorker, Fate::kRegisteredAgain,
                                         Fate::kDisposedByHandler),
                       ::testing::Values(Path::kStationObject, Path::kRelay)),
    CaseName);

}  // namespace
