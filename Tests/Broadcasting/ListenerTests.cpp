#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastingSupport.h"
#include "Support/HookRecorder.h"
#include "Support/Latch.h"
#include "Support/MainThreadScope.h"
#include "VornMessaging.h"

namespace {

using BroadcastingTest::Ping;
using BroadcastingTest::Pong;
using VornTest::DeliveryLog;
using VornTest::RecordingListener;
using Names = std::vector<std::string>;

// Lets only Ping through to ListenToMessage.
class PingFilter : public RecordingListener {
public:
    using RecordingListener::RecordingListener;
    int mDispatched = 0;

protected:
    void DispatchMessage(const Vorn::Message& inMessage) override
    {
        ++mDispatched;
        if (inMessage.GetMessageID() == Ping::GetClassMessageID()) {
            RecordingListener::DispatchMessage(inMessage);
        }
    }
};

TEST(Listener, ListenFlagStartsOnAndFollowsStopAndStart)
{
    DeliveryLog log;
    RecordingListener listener("listener", log);
    EXPECT_TRUE(listener.IsListening());
    EXPECT_TRUE(listener.GetListenState());
    listener.StopListening();
    EXPECT_FALSE(listener.IsListening());
    EXPECT_FALSE(listener.GetListenState());
    listener.StartListening();
    EXPECT_TRUE(listener.IsListening());
    EXPECT_TRUE(listener.GetListenState());
}

TEST(Listener, ProcessMessageReachesAListenerThatIsNotListeningWithTheVeryMessage)
{
    DeliveryLog log;
    RecordingListener listener("listener", log);
    listener.StopListening();
    const Ping message;
    listener.ProcessMessage(message);
    const auto deliveries = log.Deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].mMessage, &message);
}

TEST(Listener, ProcessMessageGoesThroughDispatchMessage)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    PingFilter filter("filter", log);
    Vorn::Broadcaster broadcaster;
    broadcaster.AddListener(&filter);

    broadcaster.BroadcastMessage(Pong());
    broadcaster.BroadcastMessage(Ping());

    EXPECT_EQ(filter.mDispatched, 2);
    EXPECT_EQ(BroadcastingTest::Heard(log), (Names{"filter:Ping"}));
}

TEST(Listener, CopyTakesOnlyTheListenFlag)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener source("source", log);
    broadcaster.AddListener(&source);

    RecordingListener listeningCopy(source);
    source.StopListening();
    RecordingListener stoppedCopy(source);
    source.StartListening();

    EXPECT_TRUE(listeningCopy.IsListening());
    EXPECT_FALSE(stoppedCopy.IsListening());
    EXPECT_FALSE(listeningCopy.HasBroadcaster(&broadcaster));
    EXPECT_TRUE(source.HasBroadcaster(&broadcaster));
    broadcaster.BroadcastMessage(Ping());
    // The copies carry the source's name: one delivery means only the source.
    EXPECT_EQ(log.Names(), (Names{"source"}));
}

TEST(Listener, BackListFollowsRawRegistrationOnly)
{
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener raw("raw", log);
    auto weak = boost::make_shared<RecordingListener>("weak", log);

    broadcaster.AddListener(&raw);
    broadcaster.AddListener(boost::weak_ptr<Vorn::Listener>(weak));
    EXPECT_TRUE(raw.HasBroadcaster(&broadcaster));
    EXPECT_FALSE(weak->HasBroadcaster(&broadcaster));

    broadcaster.RemoveListener(&raw, true);
    EXPECT_FALSE(raw.HasBroadcaster(&broadcaster));
    EXPECT_FALSE(broadcaster.HasListener(&raw));
}

TEST(Listener, RemovalWithoutBackListUpdateKeepsTheEntryUntilARemovalWithIt)
{
    DeliveryLog log;
    Vorn::Broadcaster broadcaster;
    RecordingListener listener("listener", log);
    broadcaster.AddListener(&listener);

    broadcaster.RemoveListener(&listener, false);
    EXPECT_FALSE(broadcaster.HasListener(&listener));
    EXPECT_TRUE(listener.HasBroadcaster(&broadcaster));

    // Not held any more, yet the back-list is still cleaned.
    broadcaster.RemoveListener(&listener, true);
    EXPECT_FALSE(listener.HasBroadcaster(&broadcaster));
}

TEST(Listener, DestroyedListenerLeavesEveryBroadcasterThatHeldIt)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    Vorn::Broadcaster first;
    Vorn::Broadcaster second;
    auto listener = std::make_unique<RecordingListener>("listener", log);
    first.AddListener(listener.get());
    second.AddListener(listener.get());

    listener.reset();

    EXPECT_FALSE(first.HasListeners());
    EXPECT_FALSE(second.HasListeners());
    first.BroadcastMessage(Ping());
    second.BroadcastMessage(Ping());
    EXPECT_TRUE(log.Names().empty());
}

TEST(Listener, DestroyedBroadcasterLeavesTheBackListsOfItsRawListeners)
{
    DeliveryLog log;
    RecordingListener listener("listener", log);
    auto kept = std::make_unique<Vorn::Broadcaster>();
    kept->AddListener(&listener);
    auto destroyed = std::make_unique<Vorn::Broadcaster>();
    Vorn::Broadcaster* const gone = destroyed.get();
    destroyed->AddListener(&listener);
    EXPECT_TRUE(listener.HasBroadcaster(gone));

    destroyed.reset();

    EXPECT_FALSE(listener.HasBroadcaster(gone));
    // A destroyed broadcaster still in the back-list would be called by the
    // listener's destructor; AddressSanitizer would catch it.
    EXPECT_TRUE(listener.HasBroadcaster(kept.get()));
    kept.reset();
}

// The listener's own thread registers it with a broadcaster that it then
// hands to the main thread, which destroys it (as the library does with a
// station disposed of elsewhere), and goes on registering the listener with
// another broadcaster meanwhile: the destructions and the registrations edit
// the listener's back-list at the same time.
TEST(Listener, BackListStaysWholeWhileAnotherThreadDestroysItsBroadcasters)
{
    VornTest::MainThreadScope mainThread;
    DeliveryLog log;
    RecordingListener listener("listener", log);
    Vorn::Broadcaster kept;
    constexpr int kRounds = 2000;
    std::mutex mutex;
    std::condition_variable handedOver;
    std::deque<Vorn::Broadcaster*> toDestroy;

    std::thread owner([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto* handed = new Vorn::Broadcaster();
            handed->AddListener(&listener);
            {
                std::lock_guard<std::mutex> lock(mutex);
                toDestroy.push_back(handed);
            }
            handedOver.notify_one();
            kept.AddListener(&listener);
            kept.RemoveListener(&listener, true);
        }
    });
    for (int destroyed = 0; destroyed < kRounds; ++destroyed) {
        Vorn::Broadcaster* next = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex);
            handedOver.wait(lock, [&] { return !toDestroy.empty(); });
            next = toDestroy.front();
            toDestroy.pop_front();
        }
        delete next;
    }
    owner.join();

    // Every destroyed broadcaster left the back-list, and the kept one too.
    EXPECT_FALSE(listener.HasBroadcaster(&kept));
    kept.AddListener(&listener);
    EXPECT_TRUE(listener.HasBroadcaster(&kept));
    kept.BroadcastMessage(Ping());
    EXPECT_EQ(log.Names(), Names{"listener"});
}

// The same two edits held at the point where they meet: another thread's
// registration stops inside its section of the back-list, at the
// broadcaster's lock, until the destruction has begun. The destruction must
// wait for that section; otherwise the two edit the back-list at once, which
// ThreadSanitizer reports whatever the timing.
TEST(Listener, DestroyedBroadcasterLeavesTheBackListOnlyOnceARegistrationInProgressIsDone)
{
    DeliveryLog log;
    RecordingListener listener("listener", log);
    auto doomed = std::make_unique<Vorn::Broadcaster>();
    Vorn::Broadcaster* const gone = doomed.get();
    doomed->AddListener(&listener);
    Vorn::Broadcaster other;

    VornTest::LockRecorder locks("Broadcaster::");
    VornTest::LockRecorder::Hold& registering = locks.HoldAt("Broadcaster::AddListener");
    std::thread registrar([&] {
        locks.HoldThisThread();
        other.AddListener(&listener);
    });
    registering.WaitUntilHeld();
    registering.Release();
    doomed.reset();
    registrar.join();

    EXPECT_FALSE(listener.HasBroadcaster(gone));
    EXPECT_TRUE(listener.HasBroadcaster(&other));
}

}  // namespace
