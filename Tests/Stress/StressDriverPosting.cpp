// Posted messages and queued calls, from the main thread, helper threads and
// the posting workers, and the check that each runs exactly once.
#include "StressDriverImpl.h"

namespace VornStress {

// Must run before the message is posted, or its delivery could find no entry. Serials have to be
// unique, since storing one again would reset its start count.
void Driver::Impl::RecordPost(std::uint64_t inSerial, int inChannel)
{
    std::lock_guard<std::mutex> lock(mPostedMutex);
    mPosted[inSerial] = PostedRecord{inChannel, 0, mEpoch.load()};
}

// The same order holds for calls: OnQueuedCall treats a serial without an entry as a fault.
void Driver::Impl::RecordCall(std::uint64_t inSerial)
{
    std::lock_guard<std::mutex> lock(mPostedMutex);
    mCalls[inSerial] = QueuedCallRecord{0, mEpoch.load()};
}

void Driver::Impl::OpPostFromMain()
{
    if (mDraining) {
        return;
    }
    // SetUpFixedStations gives each of these stations a witness listener, through which the
    // arrival of a post can be seen.
    const int channel = static_cast<int>(mChoices.Below(kPostStations));
    const std::uint64_t serial = NextSerial();
    Trace("post %llu to station %d from the main thread", static_cast<unsigned long long>(serial),
          channel);
    RecordPost(serial, channel);
    mPostedMessages.fetch_add(1, std::memory_order_relaxed);
    // Raised before the post, so that the decrement at delivery cannot come first.
    mOutstandingPosts.fetch_add(1);
    const StressMessage message(serial);
    Vorn::StationUtils::PostMessageToUIThread(mChannels[channel].mStationID, message, true);
}

void Driver::Impl::OnQueuedCall(std::uint64_t inSerial)
{
    if (std::this_thread::get_id() != mMainThread) {
        Fault("a queued call ran on a thread other than the main thread");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mPostedMutex);
        auto call = mCalls.find(inSerial);
        // The first run raises the count from 0 to 1; a second raises it to 2 and is reported.
        if (call == mCalls.end() || ++call->second.mRuns > 1) {
            Fault("a queued call ran twice or was never queued");
            return;
        }
    }
    mOutstandingPosts.fetch_sub(1);
    // The lock is released by now, as a std::mutex must not be locked again by the thread that
    // holds it. The random choice comes last, so it is drawn only when a broadcast is allowed.
    if (!mDraining && !mSuspended && !Failed() && mChoices.Below(4) == 0) {
        OpBroadcast();
    }
}

void Driver::Impl::OpFlush()
{
    // Closes what earlier deliveries left open, so the flush starts with an empty model stack
    // unless a fault intervenes.
    FinishLazyBroadcasts();
    Trace("flush the posted messages");
    // TryStartPosted accepts a posted message only while this is set, so one that arrives outside
    // a flush is a fault.
    mFlushing = true;
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    mFlushing = false;
    if (!Failed()) {
        // No later delivery closes the last posted broadcast, so a listener it missed would go
        // unnoticed without this.
        FinishLazyBroadcasts();
    }
}

void Driver::Impl::OpQuery()
{
    const int number = PickLiveListener();
    const MainListener& listener = mListeners.at(number);
    if (listener.mSafe) {
        return;
    }
    const int channel = PickChannel();
    // Only a raw record counts: a weak registration of the same listener leaves the expected
    // answer false.
    const bool expected = FindModelRecord(channel, Kind::kRaw, number) >= 0;
    Trace("query listener %d on channel %d", number, channel);
    Vorn::Broadcaster* broadcaster = mChannels[channel].mBroadcaster;
    if (broadcaster->HasListener(listener.mListener.get()) != expected) {
        Fault("HasListener disagrees with the registrations made");
    } else if (listener.mListener->HasBroadcaster(broadcaster) != expected) {
        // Checked in one direction only, because loose listeners and chained transient stations
        // are registered without a record in the model.
        Fault("HasBroadcaster disagrees with the registrations made");
    } else if (!mChannels[channel].mRecords.empty() && !broadcaster->HasListeners()) {
        Fault("HasListeners is false for a broadcaster that holds listeners");
    }
}

// Short jobs on a helper thread while the main thread waits: they neither wait
// for the main thread nor deliver anything.
void Driver::Impl::OpHelperThread()
{
    const unsigned job = mChoices.Below(3);
    const int channel = static_cast<int>(mChoices.Below(kStations));
    const std::uint64_t serial = NextSerial();
    // Job 1 may run while draining because it adds nothing to the outstanding count. The choices
    // are drawn before this test, so draining does not shift the random sequence.
    if (job != 1 && mDraining) {
        return;
    }
    Trace("helper thread job %u on station %d, serial %llu", job, channel,
          static_cast<unsigned long long>(serial));
    if (job == 0) {
        RecordPost(serial, channel % kPostStations);
        mPostedMessages.fetch_add(1, std::memory_order_relaxed);
        mOutstandingPosts.fetch_add(1);
    } else if (job == 2) {
        RecordCall(serial);
        mQueuedCalls.fetch_add(1, std::memory_order_relaxed);
        mOutstandingPosts.fetch_add(1);
    }
    const hesk::utility::ImmutableString postStation =
        mChannels[channel % kPostStations].mStationID;
    const hesk::utility::ImmutableString anyStation = mChannels[channel].mStationID;
    std::thread helper([this, job, serial, postStation, anyStation] {
        if (job == 0) {
            Vorn::StationUtils::PostMessageToUIThread(postStation, StressMessage(serial), false);
        } else if (job == 1) {
            // The bit marks the serial as one that must not arrive; OnDelivery reports a fault if
            // it does.
            Vorn::StationUtils::BroadcastMessage(anyStation,
                                                 StressMessage(serial | kOffMainThreadBit));
        } else {
            // The serial is captured by value, since this call can run after the helper thread has
            // ended. The driver itself must outlive the queued call.
            Vorn::AsyncCallFromMainThread([this, serial] { OnQueuedCall(serial); });
        }
    });
    helper.join();
}

void Driver::Impl::PostWorker(unsigned inIndex)
{
    // Each worker has its own engine, seeded apart from its neighbours: seed 2 and index 3 give
    // 209461. The main thread's mChoices is left untouched.
    std::mt19937_64 engine(mOptions.mWorkerSeed * 104729 + inIndex);
    while (!mStop.load() && !Failed()) {
        // A soft limit: several workers can pass the test together before any of them raises the
        // count.
        if (mOutstandingPosts.load() > kMaxOutstandingPosts) {
            // The main thread drains the queue at its own pace.
            std::this_thread::yield();
            continue;
        }
        const std::uint64_t serial = NextSerial();
        // About one operation in three is a queued call; the others are posts.
        if (engine() % 3 == 0) {
            RecordCall(serial);
            mQueuedCalls.fetch_add(1, std::memory_order_relaxed);
            mOutstandingPosts.fetch_add(1);
            Vorn::AsyncCallFromMainThread([this, serial] { OnQueuedCall(serial); });
        } else {
            const int channel = static_cast<int>(engine() % kPostStations);
            RecordPost(serial, channel);
            mPostedMessages.fetch_add(1, std::memory_order_relaxed);
            mOutstandingPosts.fetch_add(1);
            const StressMessage message(serial);
            Vorn::StationUtils::PostMessageToUIThread(mChannels[channel].mStationID, message,
                                                      engine() % 2 == 0);
        }
        mWorkerOperations.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------

}  // namespace VornStress
