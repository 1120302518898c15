// Main-thread operations on listeners and channels: adding, removing and
// destroying listeners, their flags, relays, broadcasts and what listeners
// do inside a delivery.
#include "StressDriverImpl.h"

namespace VornStress {

// Each listener takes the next value of mNextListener, which terminating listeners draw from too,
// so numbers are unique but may have gaps. About one in three is a host object; exactly one of
// mHost and mListener is set, and mSafe tells which. The mListeners entry outlives the listener,
// while mLive holds only those not yet destroyed.
int Driver::Impl::CreateMainListener()
{
    const int number = mNextListener++;
    MainListener listener;
    listener.mSafe = mChoices.Below(3) == 0;
    if (listener.mSafe) {
        listener.mHost = ProbeHost::Create(*this, number, Role::kModel, nullptr);
    } else {
        listener.mListener.reset(new ProbeListener(*this, number, Role::kModel));
    }
    mListeners[number] = listener;
    mLive.push_back(number);
    Trace("create listener %d (%s)", number, listener.mSafe ? "host object" : "Listener");
    return number;
}

int Driver::Impl::PickLiveListener()
{
    // With fewer than six live listeners a new one is always made. From six up to
    // kMaxMainListeners one pick in eight makes one, and at the limit picks only reuse. The Below
    // call on the last line therefore never gets a bound of zero.
    if (mLive.size() < 6 || (mLive.size() < kMaxMainListeners && mChoices.Below(8) == 0)) {
        return CreateMainListener();
    }
    return mLive[mChoices.Below(static_cast<unsigned>(mLive.size()))];
}

// Sends one message by a randomly chosen route and keeps the model's stack in step: an entry is
// pushed before the call, so that deliveries made during it find it, and finalized after the call
// returns. Reactions inside a delivery can come back here, so calls nest.
void Driver::Impl::BroadcastOn(int inChannel)
{
    const int channel = inChannel;
    Channel& target = mChannels[channel];
    // A channel without a station has no identifier to address, so only its broadcaster (path 0)
    // can be used.
    const unsigned path = target.mStation != nullptr ? mChoices.Below(3) : 0;
    if (mDepth == 0) {
        FinishLazyBroadcasts();
        if (Failed()) {
            return;
        }
    }
    const std::uint64_t serial = NextSerial();
    const StressMessage message(serial);
    // Read before the call, because a listener may toggle this channel's broadcasting from inside
    // the delivery. A stopped channel still gets the call, but no entry is pushed for it.
    const bool expected = target.mBroadcasting;
    Trace("%sbroadcast %llu on channel %d (path %u)%s", mDepth > 0 ? "nested " : "",
          static_cast<unsigned long long>(serial), channel, path, expected ? "" : " while stopped");
    // Remembers how deep the stack was, so that the loop at the end finalizes this broadcast and
    // whatever lies above it, but never the enclosing ones. Started at depth 2, it leaves those
    // two entries alone.
    const std::size_t level = mStack.size();
    if (expected) {
        PushBroadcast(channel, serial, &message, Origin::kExplicit);
    }
    mBroadcasts.fetch_add(1, std::memory_order_relaxed);
    // Only broadcasts made inside a delivery count as nesting; React compares this count with
    // mMaxNesting to bound the recursion.
    if (mDepth > 0) {
        ++mNesting;
    }
    switch (path) {
    case 0:
        target.mBroadcaster->BroadcastMessage(message);
        break;
    case 1:
        Vorn::StationUtils::BroadcastMessage(target.mStationID, message);
        break;
    default:
        Vorn::StationUtils::PostMessageToUIThread(target.mStationID, message, false);
        break;
    }
    if (mDepth > 0) {
        --mNesting;
    }
    // Once a delivery has stopped the library, the entries are left as they are; StartLibrary
    // clears the whole stack.
    if (Failed() || mSuspended) {
        return;
    }
    while (mStack.size() > level) {
        FinalizeTop();
        if (Failed()) {
            return;
        }
    }
}

// Registers a live listener with a channel, then mirrors the result in the channel's records. A
// host object goes in as safe; a plain listener as weak one time in three, otherwise as raw.
void Driver::Impl::OpAddListener()
{
    const int number = PickLiveListener();
    const int channel = PickChannel();
    Channel& target = mChannels[channel];
    MainListener& listener = mListeners.at(number);
    // Both routes must have the same effect, so the model does not note which was taken.
    const bool viaUtilities = target.mStation != nullptr && mChoices.Below(2) == 0;
    Kind kind = Kind::kSafe;
    if (!listener.mSafe) {
        kind = mChoices.Below(3) == 0 ? Kind::kWeak : Kind::kRaw;
    }
    Trace("add listener %d as %s to channel %d%s", number, KindName(kind), channel,
          viaUtilities ? " by identifier" : "");
    switch (kind) {
    case Kind::kRaw:
        AddThrough(viaUtilities, target.mStationID, *target.mBroadcaster,
                   static_cast<Vorn::Listener*>(listener.mListener.get()));
        break;
    case Kind::kWeak:
        AddThrough(viaUtilities, target.mStationID, *target.mBroadcaster,
                   boost::weak_ptr<Vorn::Listener>(listener.mListener));
        break;
    case Kind::kSafe:
    case Kind::kStation:
        AddThrough(viaUtilities, target.mStationID, *target.mBroadcaster, listener.mHost);
        break;
    }
    // A second registration of the same kind is refused and changes nothing.
    if (FindModelRecord(channel, kind, number) < 0) {
        target.mRecords.push_front(ModelRecord{kind, number, ++mNextRegistration});
    }
}

// Removes a registration by the same kind it was added with, or tries one that may not exist, and
// then brings the records into line.
void Driver::Impl::OpRemoveListener()
{
    const int channel = PickChannel();
    Channel& target = mChannels[channel];
    // Usually a record that is held; sometimes any live listener, held or not.
    int number = -1;
    Kind kind = Kind::kRaw;
    std::vector<ModelRecord> candidates;
    for (const ModelRecord& record : target.mRecords) {
        // Listeners 0 and 1 are the post stations' witnesses: never removed.
        if (record.mKind != Kind::kStation && record.mTarget >= kPostStations &&
            mListeners.at(record.mTarget).mAlive) {
            candidates.push_back(record);
        }
    }
    // Three times in four a held record is chosen. Otherwise, or when there is no candidate,
    // listener and kind are drawn freely, so the removal may be of something never registered
    // here.
    if (!candidates.empty() && mChoices.Below(4) != 0) {
        const ModelRecord& record =
            candidates[mChoices.Below(static_cast<unsigned>(candidates.size()))];
        number = record.mTarget;
        kind = record.mKind;
    } else if (!mLive.empty()) {
        number = mLive[mChoices.Below(static_cast<unsigned>(mLive.size()))];
        kind = mListeners.at(number).mSafe ? Kind::kSafe
                                           : (mChoices.Below(2) == 0 ? Kind::kWeak : Kind::kRaw);
    } else {
        return;
    }
    MainListener& listener = mListeners.at(number);
    const bool viaUtilities = target.mStation != nullptr && mChoices.Below(2) == 0;
    Trace("remove listener %d as %s from channel %d%s", number, KindName(kind), channel,
          viaUtilities ? " by identifier" : "");
    switch (kind) {
    case Kind::kRaw:
        RemoveThrough(viaUtilities, target.mStationID, *target.mBroadcaster,
                      static_cast<Vorn::Listener*>(listener.mListener.get()));
        break;
    case Kind::kWeak:
        RemoveThrough(viaUtilities, target.mStationID, *target.mBroadcaster,
                      boost::weak_ptr<Vorn::Listener>(listener.mListener));
        break;
    case Kind::kSafe:
    case Kind::kStation:
        RemoveThrough(viaUtilities, target.mStationID, *target.mBroadcaster, listener.mHost);
        break;
    }
    const int index = FindModelRecord(channel, kind, number);
    // A removal that matched nothing must leave the model unchanged.
    if (index >= 0) {
        target.mRecords.erase(target.mRecords.begin() + index);
    }
}

// Destroys a main-thread listener by letting go of the driver's reference.
// Returns false when the listener may not be destroyed now: a delivery to it
// further up the stack would keep it alive past the model's notion of death.
bool Driver::Impl::OpDestroyListener(int inListener)
{
    // True only when the topmost delivery in progress is to this very listener, not to a station
    // of the same number. That is the one case in which a listener may be destroyed during its own
    // delivery.
    const bool self = !mStack.empty() && mStack.back().mHasCurrent &&
                      mStack.back().mCurrent.mKind != Kind::kStation &&
                      mStack.back().mCurrent.mTarget == inListener && mDepth > 0;
    if (InDeliveryAnywhere(inListener, self)) {
        return false;
    }
    Trace("destroy listener %d%s", inListener, self ? " (itself, inside its delivery)" : "");
    MainListener& listener = mListeners.at(inListener);
    listener.mAlive = false;
    // The listener must still be in mLive: erasing at end() is undefined. Callers either pick from
    // mLive or check mAlive first.
    mLive.erase(std::find(mLive.begin(), mLive.end(), inListener));
    // A destroyed Listener takes itself out of every raw registration.
    for (Channel& channel : mChannels) {
        auto& records = channel.mRecords;
        // Weak and safe records stay behind and go on naming the dead listener, which is why its
        // mListeners entry is kept.
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [inListener](const ModelRecord& inRecord) {
                                         return inRecord.mKind == Kind::kRaw &&
                                                inRecord.mTarget == inListener;
                                     }),
                      records.end());
    }
    listener.mListener.reset();
    listener.mHost = nullptr;
    return true;
}

// Flips the listening flag of a plain listener; host objects are passed over. A stopped listener
// starts at once and a listening one stops one time in three, so with even draws about three in
// four listen in the long run.
void Driver::Impl::OpToggleListening()
{
    const int number = PickLiveListener();
    MainListener& listener = mListeners.at(number);
    if (listener.mSafe) {
        return;
    }
    // Stopping is rarer than starting, so that most listeners listen.
    if (listener.mListening && mChoices.Below(3) != 0) {
        return;
    }
    listener.mListening = !listener.mListening;
    Trace("listener %d %s listening", number, listener.mListening ? "starts" : "stops");
    if (listener.mListening) {
        listener.mListener->StartListening();
    } else {
        listener.mListener->StopListening();
    }
}

void Driver::Impl::OpToggleBroadcasting()
{
    // The draw is shifted by kPostStations, so the post stations' own channels are never stopped
    // here.
    const int channel = kPostStations + static_cast<int>(mChoices.Below(kChannels - kPostStations));
    Channel& target = mChannels[channel];
    if (target.mBroadcasting && mChoices.Below(3) != 0) {
        return;
    }
    target.mBroadcasting = !target.mBroadcasting;
    const bool viaUtilities = target.mStation != nullptr && mChoices.Below(2) == 0;
    Trace("channel %d %s broadcasting", channel, target.mBroadcasting ? "starts" : "stops");
    if (target.mBroadcasting) {
        if (viaUtilities) {
            Vorn::StationUtils::StartBroadcasting(target.mStationID);
        } else {
            target.mBroadcaster->StartBroadcasting();
        }
    } else {
        if (viaUtilities) {
            Vorn::StationUtils::StopBroadcasting(target.mStationID);
        } else {
            target.mBroadcaster->StopBroadcasting();
        }
    }
}

// Toggles the station in its role as a listener, which is separate from whether its channel
// broadcasts. The station pointer is used unchecked, so this may run only while the library is up;
// React stops acting once mSuspended is set.
void Driver::Impl::OpToggleStationListening()
{
    const int channel = static_cast<int>(mChoices.Below(kStations));
    Channel& station = mChannels[channel];
    if (station.mListening && mChoices.Below(3) != 0) {
        return;
    }
    station.mListening = !station.mListening;
    Trace("station %d %s listening", channel, station.mListening ? "starts" : "stops");
    if (station.mListening) {
        station.mStation->StartListening();
    } else {
        station.mStation->StopListening();
    }
}

// Chains stations into a forest: a station relays to at most one parent, and
// no chain loops. Changed only while no broadcast is in progress, so that a
// message reaches each station at most once per broadcast.
void Driver::Impl::OpChangeRelay()
{
    const int child = static_cast<int>(mChoices.Below(kStations));
    Channel& station = mChannels[child];
    Vorn::Listener* asListener = station.mStation;
    // One call either unchains or chains, never both. A station with a parent has to lose it
    // first, which keeps it to one parent at most.
    if (station.mParent >= 0) {
        Channel& parent = mChannels[station.mParent];
        Trace("unchain station %d from channel %d", child, station.mParent);
        if (parent.mStation != nullptr && mChoices.Below(2) == 0) {
            Vorn::StationUtils::RemoveListener(parent.mStationID, asListener);
        } else {
            parent.mBroadcaster->RemoveListener(asListener, true);
        }
        const int index = FindModelRecord(station.mParent, Kind::kStation, child);
        if (index >= 0) {
            parent.mRecords.erase(parent.mRecords.begin() + index);
        }
        station.mParent = -1;
        return;
    }
    const int parentChannel = PickChannel();
    // Climbs from the proposed parent to its root. If station 1 already relays to 0, chaining 0 to
    // 1 visits 1 and then 0, which is the child, and is refused. Choosing the station itself is
    // refused at the first step.
    for (int ancestor = parentChannel; ancestor >= 0; ancestor = mChannels[ancestor].mParent) {
        if (ancestor == child) {
            return;  // it would loop
        }
    }
    Channel& parent = mChannels[parentChannel];
    Trace("chain station %d to channel %d", child, parentChannel);
    if (parent.mStation != nullptr && mChoices.Below(2) == 0) {
        Vorn::StationUtils::AddListener(parent.mStationID, asListener);
    } else {
        parent.mBroadcaster->AddListener(asListener);
    }
    // The record and mParent must change together: removal finds the record through mParent, and
    // OpTerminateInDelivery climbs mParent to find the channel to broadcast on. No search for a
    // duplicate is needed, since the station had no parent.
    parent.mRecords.push_front(ModelRecord{Kind::kStation, child, ++mNextRegistration});
    station.mParent = parentChannel;
}

// Lets a listener act from inside its delivery. One delivery in three does something, with one or
// two actions drawn from sixteen weighted cases: four of them add a listener, three remove one and
// three broadcast.
void Driver::Impl::React(int inListener)
{
    if (mChoices.Below(3) != 0) {
        return;
    }
    const unsigned actions = 1 + mChoices.Below(2);
    // An action may stop the library (a nested broadcast reaching the
    // terminating listener): the stations it held pointers to are gone then.
    for (unsigned action = 0; action < actions && !Failed() && !mSuspended; ++action) {
        switch (mChoices.Below(16)) {
        case 0:
        case 1:
        case 2:
            // A nested broadcast can make further listeners react and broadcast again; this limit
            // ends the recursion.
            if (mNesting < mOptions.mMaxNesting) {
                OpBroadcast();
            }
            break;
        case 3:
        case 4:
        case 5:
        case 6:
            OpAddListener();
            break;
        case 7:
        case 8:
        case 9:
            OpRemoveListener();
            break;
        case 10:
            // Destroying itself ends what this listener does in its delivery.
            if (mListeners.at(inListener).mAlive && OpDestroyListener(inListener)) {
                return;
            }
            break;
        case 11:
            if (!mLive.empty()) {
                const int other = mLive[mChoices.Below(static_cast<unsigned>(mLive.size()))];
                // Destroying itself is left to case 10, which also returns; here the loop would go
                // on acting for a dead listener.
                if (other != inListener) {
                    OpDestroyListener(other);
                }
            }
            break;
        case 12:
        case 13:
            switch (mChoices.Below(3)) {
            case 0:
                OpToggleListening();
                break;
            case 1:
                OpToggleBroadcasting();
                break;
            default:
                OpToggleStationListening();
                break;
            }
            break;
        default:
            OpPostFromMain();
            break;
        }
    }
}

}  // namespace VornStress
