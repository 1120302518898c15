// The reference model of the broadcasters' sets and the check of every
// delivery against it.
#include "StressDriverImpl.h"

namespace VornStress {

// Searches the channel's current records, not a broadcast's copy of them, so Evaluate can tell
// that a record still pending was removed after the broadcast began. The match is by registration
// number alone: another record of the same target does not count.
bool Driver::Impl::IsPresent(int inChannel, std::uint64_t inRegistration) const
{
    for (const ModelRecord& record : mChannels[inChannel].mRecords) {
        if (record.mRegistration == inRegistration) {
            return true;
        }
    }
    return false;
}

// Erases at most one record and does nothing when the number is absent.
void Driver::Impl::RemoveModelRecord(int inChannel, std::uint64_t inRegistration)
{
    auto& records = mChannels[inChannel].mRecords;
    for (auto record = records.begin(); record != records.end(); ++record) {
        if (record->mRegistration == inRegistration) {
            // The erase invalidates the iterator, so the loop has to end here.
            records.erase(record);
            return;
        }
    }
}

// Gives the position of the first match in list order, or -1. Kind and target are both compared
// because the same integer can be a channel index in a station record and a listener number in
// another.
int Driver::Impl::FindModelRecord(int inChannel, Kind inKind, int inTarget) const
{
    const auto& records = mChannels[inChannel].mRecords;
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (records[index].mKind == inKind && records[index].mTarget == inTarget) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

// What a broadcast does when it comes to inRecord of inChannel now.
Driver::Impl::Reach Driver::Impl::Evaluate(const ModelRecord& inRecord, int inChannel) const
{
    if (!IsPresent(inChannel, inRecord.mRegistration)) {
        return Reach::kPass;  // removed before the broadcast came to it
    }
    // In a station record mTarget is a channel index; in the others it is a key of mListeners.
    // This case must be settled before the lookup below, whose at() throws on an unknown number.
    if (inRecord.mKind == Kind::kStation) {
        return mChannels[inRecord.mTarget].mListening ? Reach::kRelay : Reach::kPass;
    }
    const MainListener& listener = mListeners.at(inRecord.mTarget);
    switch (inRecord.mKind) {
    case Kind::kRaw:
        return listener.mListening ? Reach::kDeliver : Reach::kPass;
    case Kind::kWeak:
    case Kind::kSafe:
        // A dead listener gives kDrop rather than kPass, which makes Match and FinalizeRecords
        // erase the record from the model too. A raw record that is not listening stays in place.
        return listener.mAlive ? Reach::kDeliver : Reach::kDrop;
    case Kind::kStation:
        break;
    }
    return Reach::kPass;
}

void Driver::Impl::PushBroadcast(int inChannel, std::uint64_t inSerial,
                                 const Vorn::Message* inMessage, Origin inOrigin)
{
    ActiveBroadcast broadcast;
    broadcast.mChannel = inChannel;
    broadcast.mSerial = inSerial;
    broadcast.mMessage = inMessage;
    broadcast.mOrigin = inOrigin;
    // A copy taken as the broadcast is entered: records added later are not expected, and removed
    // ones stay until Evaluate passes over them. With registrations 5 and 3 copied, adding 7 and
    // removing 3 leaves 5 as the one candidate.
    broadcast.mPending = mChannels[inChannel].mRecords;
    mStack.push_back(std::move(broadcast));
}

// The rest of a broadcast that has ended must have held nothing to deliver.
void Driver::Impl::FinalizeRecords(int inChannel, std::deque<ModelRecord> inPending)
{
    for (const ModelRecord& record : inPending) {
        switch (Evaluate(record, inChannel)) {
        case Reach::kPass:
            break;
        case Reach::kDrop:
            RemoveModelRecord(inChannel, record.mRegistration);
            break;
        case Reach::kRelay:
            if (mChannels[record.mTarget].mBroadcasting) {
                // This relay was not entered, so the target's whole current list is checked. It is
                // passed by value because a drop in the nested call erases from that same list
                // while the loop runs over the copy.
                FinalizeRecords(record.mTarget, mChannels[record.mTarget].mRecords);
            }
            break;
        case Reach::kDeliver: {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "listener %d (%s record on channel %d) missed a broadcast that ended "
                          "without reaching it",
                          record.mTarget, KindName(record.mKind), inChannel);
            Fault(text);
            return;
        }
        }
    }
}

// Needs a non-empty stack. The entry is popped before its leftovers are checked, so the broadcast
// beneath is then on top.
void Driver::Impl::FinalizeTop()
{
    ActiveBroadcast broadcast = std::move(mStack.back());
    mStack.pop_back();
    FinalizeRecords(broadcast.mChannel, std::move(broadcast.mPending));
}

// Posted broadcasts and relays are entered when their first delivery is seen;
// once the main thread is back outside every delivery, they have all ended.
void Driver::Impl::FinishLazyBroadcasts()
{
    while (!mStack.empty()) {
        // Entries close from the innermost outwards, so what a relay left over is checked before
        // the broadcast beneath it.
        if (mStack.back().mOrigin == Origin::kExplicit) {
            Fault("model: an explicit broadcast was still open outside every delivery");
            return;
        }
        FinalizeTop();
    }
}

// Enters a posted broadcast at its first observed delivery. It returns false, leaving the stack
// alone, outside a flush, for a serial that was not recorded, and for a second start.
bool Driver::Impl::TryStartPosted(std::uint64_t inSerial)
{
    if (!mFlushing) {
        return false;
    }
    int channel = -1;
    {
        // Posting workers insert into mPosted while the main thread looks up, so the lookup and
        // the count share one lock.
        std::lock_guard<std::mutex> lock(mPostedMutex);
        auto posted = mPosted.find(inSerial);
        if (posted == mPosted.end()) {
            return false;
        }
        // The first start raises the count from 0 to 1 and passes; another raises it to 2 and is a
        // fault.
        if (++posted->second.mStarts > 1) {
            char text[96];
            std::snprintf(text, sizeof(text), "posted message %llu was delivered twice",
                          static_cast<unsigned long long>(inSerial));
            Fault(text);
            return false;
        }
        channel = posted->second.mChannel;
    }
    // Balances the increment made when the message was posted, which lets a throttled PostWorker
    // go on.
    mOutstandingPosts.fetch_sub(1);
    // The null message makes Match skip its object check. The records are copied now, at the first
    // delivery, not at the time of the post.
    PushBroadcast(channel, inSerial, nullptr, Origin::kPosted);
    return true;
}

bool Driver::Impl::InDeliveryAnywhere(int inListener, bool inExceptTop) const
{
    for (std::size_t index = 0; index < mStack.size(); ++index) {
        const ActiveBroadcast& broadcast = mStack[index];
        if (inExceptTop && index + 1 == mStack.size()) {
            continue;
        }
        // A station record is skipped because its mTarget is a channel index, which could equal a
        // listener number.
        if (broadcast.mHasCurrent && broadcast.mCurrent.mKind != Kind::kStation &&
            broadcast.mCurrent.mTarget == inListener) {
            return true;
        }
    }
    return false;
}

// Advances the model until it reaches the record that explains this delivery; each pass consumes a
// record, enters or closes a broadcast, or returns. Say channel 0 holds station 2, then listener
// 5, and channel 2 holds listener 9, all of them active. Delivery to 9 consumes the station
// record, enters the relay and matches 9. Delivery to 5 finds the relay empty, pops it and matches
// 5 on channel 0.
void Driver::Impl::Match(int inListener, std::uint64_t inSerial, const Vorn::Message& inMessage)
{
    char text[200];
    for (;;) {
        if (mStack.empty()) {
            if (TryStartPosted(inSerial)) {
                continue;
            }
            // TryStartPosted may have reported a more exact fault already.
            if (!Failed()) {
                std::snprintf(text, sizeof(text),
                              "listener %d received message %llu while no broadcast of it was "
                              "in progress",
                              inListener, static_cast<unsigned long long>(inSerial));
                Fault(text);
            }
            return;
        }
        ActiveBroadcast& top = mStack.back();
        if (top.mSerial != inSerial) {
            // At depth 0 no reaction is running, so another serial means that the posted broadcast
            // or relay on top is over. Deeper down, the delivery being reacted to still belongs to
            // an open broadcast, and a strange serial is a fault.
            if (top.mOrigin != Origin::kExplicit && mDepth == 0) {
                FinalizeTop();  // a posted broadcast that has ended; another one runs
                if (Failed()) {
                    return;
                }
                continue;
            }
            std::snprintf(text, sizeof(text),
                          "listener %d received message %llu during the broadcast of %llu on "
                          "channel %d",
                          inListener, static_cast<unsigned long long>(inSerial),
                          static_cast<unsigned long long>(top.mSerial), top.mChannel);
            Fault(text);
            return;
        }
        if (top.mMessage != nullptr && top.mMessage != &inMessage) {
            Fault("a listener received another object than the message broadcast");
            return;
        }
        // An emptied relay is popped so that the broadcast beneath resumes. If an emptied posted
        // broadcast was the last entry, the loop goes back to TryStartPosted, where the same
        // serial counts as a second start.
        if (top.mPending.empty()) {
            if (top.mOrigin == Origin::kExplicit) {
                std::snprintf(text, sizeof(text),
                              "listener %d received message %llu on channel %d after every "
                              "record the broadcast may reach had been served",
                              inListener, static_cast<unsigned long long>(inSerial), top.mChannel);
                Fault(text);
                return;
            }
            mStack.pop_back();
            continue;
        }
        // Copied because pop_front destroys the original.
        const ModelRecord record = top.mPending.front();
        top.mPending.pop_front();
        const int channel = top.mChannel;
        switch (Evaluate(record, channel)) {
        case Reach::kPass:
            continue;
        case Reach::kDrop:
            RemoveModelRecord(channel, record.mRegistration);
            continue;
        case Reach::kRelay: {
            top.mHasCurrent = true;
            top.mCurrent = record;
            // Read before PushBroadcast, which grows mStack, so that top need not be valid
            // afterwards. Passing the pointer on extends the object check to listeners reached
            // through the relay.
            const Vorn::Message* message = top.mMessage;
            if (mChannels[record.mTarget].mBroadcasting) {
                PushBroadcast(record.mTarget, inSerial, message, Origin::kRelay);
            }
            continue;
        }
        case Reach::kDeliver:
            // Stays set after the return, so InDeliveryAnywhere finds this listener while it
            // reacts.
            top.mHasCurrent = true;
            top.mCurrent = record;
            if (record.mTarget == inListener) {
                return;
            }
            std::snprintf(text, sizeof(text),
                          "broadcast of %llu on channel %d: expected listener %d (%s record) "
                          "next, but listener %d received it",
                          static_cast<unsigned long long>(inSerial), channel, record.mTarget,
                          KindName(record.mKind), inListener);
            Fault(text);
            return;
        }
    }
}

// The checks of a listener without an exact model; false after a fault.
bool Driver::Impl::CheckUnmodelled(int inListener, WorkerProbeState& ioState,
                                   std::uint64_t inSerial)
{
    char text[160];
    // The loose operations set this flag before adding a listener and clear it after the removal
    // returns, so a false value here means a late delivery.
    if (!ioState.mMayBeRegistered.load()) {
        std::snprintf(text, sizeof(text),
                      "listener %d received message %llu after its removal had returned",
                      inListener, static_cast<unsigned long long>(inSerial));
        Fault(text);
        return false;
    }
    for (std::uint64_t heard : ioState.mHeard) {
        if (heard == inSerial) {
            std::snprintf(text, sizeof(text),
                          "listener %d (without an exact model) received message %llu twice",
                          inListener, static_cast<unsigned long long>(inSerial));
            Fault(text);
            return false;
        }
    }
    // A ring of the last 16 serials: the seventeenth overwrites slot 0, so a repeat is noticed
    // only while the first hearing is still among them.
    ioState.mHeard[ioState.mNextHeard++ % 16] = inSerial;
    return true;
}

// Checks what holds for all roles first, then branches: terminators act at once, listeners without
// an exact model get the looser checks, and model listeners go through Match before they may
// react.
void Driver::Impl::OnDelivery(ProbeListener* inSelf, int inListener, Role inRole,
                              WorkerProbeState* inWorkerState, std::uint32_t inMagic,
                              const Vorn::Message& inMessage, bool inMayReact)
{
    if (Failed()) {
        return;
    }
    if (std::this_thread::get_id() != mMainThread) {
        Fault("a listener received a message on a thread other than the main thread");
        return;
    }
    if (inMagic != kAliveMagic) {
        Fault("a destroyed listener received a message");
        return;
    }
    // Must come before the static_cast below, which is valid only for a StressMessage.
    if (inMessage.GetMessageID() != StressMessage::GetClassMessageID()) {
        Fault("a listener received a message of another class");
        return;
    }
    const std::uint64_t serial = static_cast<const StressMessage&>(inMessage).mSerial;
    if ((serial & kOffMainThreadBit) != 0) {
        Fault("a message broadcast on a worker thread was delivered");
        return;
    }
    mCheckedDeliveries.fetch_add(1, std::memory_order_relaxed);

    if (inRole == Role::kTerminator) {
        if (!mSuspended) {
            ++mDepth;
            TerminatorDelivery();
            --mDepth;
        }
        return;
    }
    if (inRole != Role::kModel) {
        // The check runs even while suspended; only the reaction is left out. inWorkerState must
        // not be null for these roles.
        if (!CheckUnmodelled(inListener, *inWorkerState, serial) || mSuspended) {
            return;
        }
        if (inRole == Role::kHandoff) {
            HandoffDelivery(inSelf);
        } else if (inRole == Role::kLoose && inMayReact) {
            ++mDepth;
            LooseReact(inListener);
            --mDepth;
        }
        return;
    }
    if (mSuspended) {
        return;  // the library stopped under this broadcast: no model holds
    }

    Match(inListener, serial, inMessage);
    if (Failed() || !inMayReact) {
        return;
    }
    // The raised depth tells Match, and the operations that React starts, that a delivery is still
    // open.
    ++mDepth;
    React(inListener);
    --mDepth;
}

// ---------------------------------------------------------------------------
// Main-thread operations.

}  // namespace VornStress
