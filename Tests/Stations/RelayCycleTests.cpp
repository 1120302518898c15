// A station that would come to relay to itself, directly or through other
// stations, is refused: the first broadcast would recurse until the stack
// overflows.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include "Stations/StationProbes.h"
#include "Support/ContractCapture.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornMessaging.h"

namespace {

using hesk::utility::ImmutableString;
using StationTest::PingMessage;
using VornTest::ContractCapture;
using VornTest::DeliveryLog;
using VornTest::RecordingListener;

// Four stations, each with a recording listener of its own, held by shared
// pointer so that they can also be registered by weak pointer.
class RelayFixture {
public:
    RelayFixture()
    {
        const char* const kNames[] = {"a", "b", "c", "d"};
        for (const char* name : kNames) {
            mStations.push_back(boost::make_shared<Vorn::Station>(
                ImmutableString::CreateDynamic((std::string("test.relay.") + name).c_str())));
            mHearers.push_back(std::make_unique<RecordingListener>(name, mLog));
            mStations.back()->AddListener(mHearers.back().get());
        }
    }

    Vorn::Station& operator[](std::size_t inIndex) { return *mStations[inIndex]; }
    boost::weak_ptr<Vorn::Listener> Weak(std::size_t inIndex)
    {
        return boost::shared_ptr<Vorn::Listener>(mStations[inIndex]);
    }
    // Relays from inFrom to inTo, by raw pointer or by weak pointer.
    void Relay(std::size_t inFrom, std::size_t inTo, bool inWeak = false)
    {
        if (inWeak) {
            (*this)[inFrom].AddListener(Weak(inTo));
        } else {
            (*this)[inFrom].AddListener(&(*this)[inTo]);
        }
    }
    // How often a broadcast on inFrom reaches the listener of inTo; a weak
    // registration shows only this way.
    std::size_t Heard(std::size_t inFrom, std::size_t inTo)
    {
        mLog.Clear();
        (*this)[inFrom].BroadcastMessage(PingMessage());
        return mLog.CountFor(mHearers[inTo]->Name());
    }

    VornTest::MainThreadScope mMainThread;
    DeliveryLog mLog;
    std::vector<boost::shared_ptr<Vorn::Station>> mStations;
    std::vector<std::unique_ptr<RecordingListener>> mHearers;
};

enum : std::size_t { kA, kB, kC, kD };

struct CycleCase {
    const char* mName;
    std::function<void(RelayFixture&)> mExisting;
    std::size_t mFrom;
    std::size_t mTo;
    bool mWeak;
    bool mRefused;
};

class RelayCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(RelayCycle, RegistrationThatWouldCloseACycleIsReportedAndRefused)
{
    RelayFixture f;
    if (GetParam().mExisting) {
        GetParam().mExisting(f);
    }
    ContractCapture capture;

    f.Relay(GetParam().mFrom, GetParam().mTo, GetParam().mWeak);

    if (GetParam().mRefused) {
        ASSERT_EQ(capture.Reports().size(), 1u);
        const hesk::testing::ContractReport report = capture.Reports().front();
        EXPECT_EQ(report.mCondition, "!ClosesRelayCycle(inListener)");
        EXPECT_EQ(report.mFunction, "Vorn::Broadcaster::AddListener");
        EXPECT_EQ(report.mSourcePath, "..\\..\\Src\\Broadcaster");
    } else {
        EXPECT_TRUE(capture.Reports().empty());
    }
    Vorn::Station& from = f[GetParam().mFrom];
    Vorn::Station& to = f[GetParam().mTo];
    if (!GetParam().mWeak) {
        EXPECT_EQ(from.HasListener(&to), !GetParam().mRefused);
        EXPECT_EQ(to.HasBroadcaster(&from), !GetParam().mRefused);
    }
    // A station's own listener hears it once; another station's listener once
    // through the relay, if the relay was made.
    const bool self = GetParam().mFrom == GetParam().mTo;
    EXPECT_EQ(f.Heard(GetParam().mFrom, GetParam().mTo), self || !GetParam().mRefused ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, RelayCycle,
    ::testing::Values(CycleCase{"ItselfByPointer", nullptr, kA, kA, false, true},
                      CycleCase{"ItselfByWeakPointer", nullptr, kA, kA, true, true},
                      CycleCase{"BackToItsSource", [](RelayFixture& f) { f.Relay(kA, kB); }, kB, kA,
                                false, true},
                      CycleCase{"AroundThree",
                                [](RelayFixture& f) {
                                    f.Relay(kA, kB);
                                    f.Relay(kB, kC);
                                },
                                kC, kA, false, true},
                      CycleCase{"ThroughAWeakLink",
                                [](RelayFixture& f) {
                                    f.Relay(kA, kB, true);
                                    f.Relay(kB, kC);
                                },
                                kC, kA, false, true},
                      CycleCase{"ClosedByAWeakLink",
                                [](RelayFixture& f) {
                                    f.Relay(kA, kB);
                                    f.Relay(kB, kC);
                                },
                                kC, kA, true, true},
                      CycleCase{"BackToTheTopOfADiamond",
                                [](RelayFixture& f) {
                                    f.Relay(kA, kB);
                                    f.Relay(kA, kC);
                                    f.Relay(kB, kD);
                                },
                                kD, kA, false, true},
                      // No cycle: two roads to one station, and a chain.
                      CycleCase{"DiamondClosedAtTheBottom",
                                [](RelayFixture& f) {
                                    f.Relay(kA, kB);
                                    f.Relay(kA, kC);
                                    f.Relay(kB, kD);
                                },
                                kC, kD, false, false},
                      CycleCase{"ChainExtended",
                                [](RelayFixture& f) {
                                    f.Relay(kB, kC);
                                    f.Relay(kC, kD);
                                },
                                kA, kB, false, false},
                      CycleCase{"AfterTheOtherWayWasRemoved",
                                [](RelayFixture& f) {
                                    f.Relay(kA, kB);
                                    f[kA].RemoveListener(&f[kB], true);
                                },
                                kB, kA, false, false}),
    [](const ::testing::TestParamInfo<CycleCase>& inInfo) { return inInfo.param.mName; });

TEST(RelayCycleReport, ThatThrowsAddsNothingAndLeavesTheRelaysUsable)
{
    RelayFixture f;
    f.Relay(kA, kB);
    {
        ContractCapture capture(ContractCapture::Mode::kThrow);
        EXPECT_THROW(f.Relay(kB, kA), std::exception);
    }
    EXPECT_FALSE(f[kB].HasListener(&f[kA]));

    // Another thread can still relay stations to stations.
    std::thread worker([&f] { f.Relay(kC, kD); });
    worker.join();
    EXPECT_EQ(f.Heard(kC, kD), 1u);
    EXPECT_EQ(f.Heard(kA, kB), 1u);
}

TEST(RelayCycleCheck, SeesNoCycleThroughAPlainListener)
{
    // A listener that is no station ends the relay graph, even when it holds
    // its own registration to the station.
    RelayFixture f;
    DeliveryLog log;
    RecordingListener plain("plain", log);
    f[kA].AddListener(&plain);
    ContractCapture capture;

    f[kB].AddListener(&plain);
    f[kA].AddListener(&f[kB]);

    EXPECT_TRUE(capture.Reports().empty());
    f[kA].BroadcastMessage(PingMessage());
    EXPECT_EQ(log.CountFor("plain"), 2u);
}

}  // namespace
