/*
 * Checks a station in its two roles, as a broadcaster that listeners register with and as a
 * listener that relays what it hears. A broadcast enters at one object, travels along the
 * registrations and ends in recording listeners that write to a shared log, so the order of names
 * in the log shows the path taken. Registration order matters, because the newest registration is
 * served first. Messages are delivered only on the main thread, so the tests that broadcast set up
 * a MainThreadScope before their stations.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Stations/StationProbes.h"
#include "Support/MainThreadScope.h"
#include "Support/RecordingListener.h"
#include "VornMessaging.h"

namespace {

using hesk::utility::ImmutableString;
using StationTest::PingMessage;
using VornTest::DeliveryLog;
using VornTest::RecordingListener;

TEST(Station, KeepsItsIdentifierAfterTheArgumentIsGone)
{
    std::unique_ptr<Vorn::Station> station;
    {
        ImmutableString stationID = ImmutableString::CreateDynamic("test.station.transient");
        station.reset(new Vorn::Station(stationID));
    }
    // The argument went out of scope with the block above, so the station must have kept its own
    // hold on the dynamic text.
    EXPECT_STREQ(station->GetStationID().c_str(), "test.station.transient");
    EXPECT_EQ(station->GetStationID(), ImmutableString::CreateDynamic("test.station.transient"));
}

TEST(Station, IsNotRegisteredByItsConstruction)
{
    const ImmutableString stationID = ImmutableString::CreateStatic("test.station.unregistered");
    Vorn::Station station(stationID);
    EXPECT_EQ(Vorn::StationRegistry::FindStation(stationID), nullptr);
}

// A chain A -> B -> C: B listens to A and C listens to B, each with a
// recording listener of its own.
class StationChain : public ::testing::Test {
protected:
    // On A and B the relaying station is added before the recording listener. With the newest
    // served first, a message on A is logged by onA, then passes through B to onB, and last
    // through C to onC.
    StationChain()
        : mA(ImmutableString::CreateStatic("test.chain.a")),
          mB(ImmutableString::CreateStatic("test.chain.b")),
          mC(ImmutableString::CreateStatic("test.chain.c")),
          mOnA("onA", mLog),
          mOnB("onB", mLog),
          mOnC("onC", mLog)
    {
        mA.AddListener(&mB);
        mB.AddListener(&mC);
        mA.AddListener(&mOnA);
        mB.AddListener(&mOnB);
        mC.AddListener(&mOnC);
    }

    VornTest::MainThreadScope mMainThread;
    // Declared before the listeners, which are constructed with it and so must be destroyed first.
    DeliveryLog mLog;
    Vorn::Station mA;
    Vorn::Station mB;
    Vorn::Station mC;
    RecordingListener mOnA;
    RecordingListener mOnB;
    RecordingListener mOnC;
};

TEST_F(StationChain, RelaysTheVeryMessageObjectToEveryLink)
{
    PingMessage message;
    mA.BroadcastMessage(message);

    // Newest registration first on each station: its own listener before the
    // relaying station.
    EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"onA", "onB", "onC"}));
    // Equal addresses show that the relay hands on the caller's object and no copy, which is why
    // the message is a named local here.
    for (const VornTest::Delivery& delivery : mLog.Deliveries()) {
        EXPECT_EQ(delivery.mMessage, &message);
    }
}

TEST_F(StationChain, RelayingStationWithBroadcastingStoppedRelaysNothing)
{
    mB.StopBroadcasting();
    mA.BroadcastMessage(PingMessage());

    // Stopping B silences its own listener as well as the way to C, so onB and onC are both
    // missing.
    EXPECT_EQ(mLog.Names(), std::vector<std::string>{"onA"});
}

TEST_F(StationChain, StationThatStoppedListeningHearsNothingButStaysRegistered)
{
    mB.StopListening();
    mA.BroadcastMessage(PingMessage());

    EXPECT_EQ(mLog.Names(), std::vector<std::string>{"onA"});
    EXPECT_TRUE(mA.HasListener(&mB));
    EXPECT_TRUE(mB.HasBroadcaster(&mA));
}

TEST_F(StationChain, DestroyedStationIsDetachedOnBothSides)
{
    // Declared outside the block so that it outlives the station and can still be asked about it.
    RecordingListener onMiddle("onMiddle", mLog);
    // Kept only to compare with, never used once the station is gone.
    Vorn::Listener* middleAsListener = nullptr;
    Vorn::Broadcaster* middleAsBroadcaster = nullptr;
    {
        Vorn::Station middle(ImmutableString::CreateStatic("test.chain.middle"));
        middleAsListener = &middle;
        middleAsBroadcaster = &middle;
        mA.AddListener(&middle);
        middle.AddListener(&onMiddle);
    }

    EXPECT_FALSE(mA.HasListener(middleAsListener));
    EXPECT_FALSE(onMiddle.HasBroadcaster(middleAsBroadcaster));
    mA.BroadcastMessage(PingMessage());
    EXPECT_EQ(mLog.Names(), (std::vector<std::string>{"onA", "onB", "onC"}));
}

// Counts what goes through its BroadcastMessage override.
class CountingStation : public Vorn::Station {
public:
    using Vorn::Station::Station;
    void BroadcastMessage(const Vorn::Message& inMessage) override
    {
        ++mOverrideCalls;
        Vorn::Station::BroadcastMessage(inMessage);
    }
    int mOverrideCalls = 0;
};

TEST(Station, RelayBypassesADerivedBroadcastOverride)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    Vorn::Broadcaster source;
    CountingStation relay(ImmutableString::CreateStatic("test.station.counting"));
    RecordingListener listener("listener", log);
    source.AddListener(&relay);
    relay.AddListener(&listener);

    source.BroadcastMessage(PingMessage());
    // One delivery with no override call shows that a relayed message takes another way than the
    // virtual BroadcastMessage. A subclass cannot count or filter relayed messages by overriding
    // it. The direct call below does run the override.
    EXPECT_EQ(relay.mOverrideCalls, 0);
    EXPECT_EQ(log.CountFor("listener"), 1u);

    relay.BroadcastMessage(PingMessage());
    EXPECT_EQ(relay.mOverrideCalls, 1);
    EXPECT_EQ(log.CountFor("listener"), 2u);
}

TEST(Station, BroadcastReachesEachListenerOnceOnTheMainThreadOnly)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    Vorn::Station station(ImmutableString::CreateStatic("test.station.plain"));
    RecordingListener first("first", log);
    RecordingListener second("second", log);
    station.AddListener(&first);
    station.AddListener(&second);

    // The worker is joined before the log is read, so an empty log means that nothing was
    // delivered, not that the delivery is still to come.
    std::thread worker([&station] { station.BroadcastMessage(PingMessage()); });
    worker.join();
    EXPECT_TRUE(log.Names().empty());

    station.BroadcastMessage(PingMessage());
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"second", "first"}));
}

}  // namespace
