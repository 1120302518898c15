// Stations the driver makes and disposes of, relays between them, loose
// listeners on them, relay cycles, and retains and disposals on helper threads.
#include "StressDriverImpl.h"

namespace VornStress {

// Registers the fixed stations (again, after a restart: the identifiers stay,
// so posts made across a restart still find them) and puts the witnesses back.
void Driver::Impl::SetUpFixedStations()
{
    for (int channel = 0; channel < kStations; ++channel) {
        Channel& station = mChannels[channel];
        Vorn::StationRegistry::RegisterStation(station.mStationID, &CreateProbeStation);
        station.mStation = Vorn::StationRegistry::FindStation(station.mStationID);
        station.mBroadcaster = station.mStation;
        station.mRecords.clear();
        station.mBroadcasting = true;
        station.mListening = true;
        station.mParent = -1;
    }
    // Stations that relayed from the plain broadcaster went with the rest. A
    // broadcast on it that the stop interrupted left the model behind: it may
    // have dropped the records of dead weak and host-object listeners, so the
    // model keeps none of those (it never expects a delivery to them).
    auto& plain = mChannels[kStations].mRecords;
    plain.erase(std::remove_if(plain.begin(), plain.end(),
                               [this](const ModelRecord& inRecord) {
                                   return inRecord.mKind == Kind::kStation ||
                                          (inRecord.mKind != Kind::kRaw &&
                                           !mListeners.at(inRecord.mTarget).mAlive);
                               }),
                plain.end());
    for (int channel = 0; channel < kPostStations; ++channel) {
        mChannels[channel].mBroadcaster->AddListener(mWitnesses[channel].get());
        mChannels[channel].mRecords.push_front(
            ModelRecord{Kind::kRaw, channel, ++mNextRegistration});
    }
}

void Driver::Impl::StepLifetime()
{
    mLifetimeOperations.fetch_add(1, std::memory_order_relaxed);
    (this->*mLifetimeSteps[mChoices.Below(static_cast<unsigned>(mLifetimeSteps.size()))])();
}

void Driver::Impl::TakeWorkerDisposals()
{
    std::vector<int> disposed;
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        disposed.swap(mWorkerDisposals);
    }
    for (int number : disposed) {
        auto transient = mTransients.find(number);
        if (transient != mTransients.end()) {
            transient->second.mGone = true;
        }
    }
}

// A transient station, by number: one not disposed of yet, or (inUsableOnly
// false) any; -1 when there is none.
int Driver::Impl::PickTransient(bool inUsableOnly)
{
    TakeWorkerDisposals();
    std::vector<int> candidates;
    for (const auto& transient : mTransients) {
        if (!inUsableOnly || !transient.second.mGone) {
            candidates.push_back(transient.first);
        }
    }
    if (candidates.empty()) {
        return -1;
    }
    return candidates[mChoices.Below(static_cast<unsigned>(candidates.size()))];
}

// Whether inRoot relays, through transient stations, to inTransient (or is
// it). Disposed stations count: they may still relay until they are destroyed.
bool Driver::Impl::InSubtree(int inTransient, int inRoot) const
{
    for (int node = inTransient; node >= 0;) {
        if (node == inRoot) {
            return true;
        }
        auto transient = mTransients.find(node);
        if (transient == mTransients.end()) {
            return false;
        }
        node = transient->second.mParentTransient;
    }
    return false;
}

void Driver::Impl::OpTransientCreate()
{
    TakeWorkerDisposals();
    std::size_t usable = 0;
    for (const auto& transient : mTransients) {
        usable += transient.second.mGone ? 0 : 1;
    }
    if (usable >= kMaxTransients) {
        return;
    }
    const int number = mNextTransient++;
    Transient& transient = mTransients[number];
    transient.mStationID = Vorn::StationRegistry::UniqueStationID();
    Vorn::StationRegistry::RegisterStation(transient.mStationID, &CreateProbeStation);
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        mPool.emplace_back(number, transient.mStationID);
    }
    Trace("create transient station %d", number);
    if ((mOptions.mOperations & kOperationRelay) != 0 && mChoices.Below(2) == 0) {
        OpTransientChain();
    }
}

// Chains a transient station without a parent under a fixed channel or under
// a transient station outside its own subtree, so the relays stay a forest.
void Driver::Impl::OpTransientChain()
{
    const int child = PickTransient(true);
    if (child < 0) {
        return;
    }
    Transient& station = mTransients[child];
    if (station.mParentChannel >= 0 || station.mParentTransient >= 0) {
        return;
    }
    const int parent = mChoices.Below(3) == 0 ? PickTransient(true) : -1;
    const int channel = parent < 0 ? PickChannel() : -1;
    if (parent >= 0 && InSubtree(parent, child)) {
        return;
    }
    // Retains hold both stations alive while their pointers are used.
    Vorn::Station* childStation = Vorn::StationRegistry::RetainStation(station.mStationID);
    if (childStation == nullptr) {
        return;
    }
    if (parent >= 0) {
        const hesk::utility::ImmutableString parentID = mTransients[parent].mStationID;
        if (Vorn::Station* parentStation = Vorn::StationRegistry::RetainStation(parentID)) {
            Trace("chain transient %d under transient %d", child, parent);
            parentStation->AddListener(childStation);
            mTransients[child].mParentTransient = parent;
            Vorn::StationRegistry::ReleaseStation(parentID);
        }
    } else {
        Trace("chain transient %d under channel %d", child, channel);
        Channel& target = mChannels[channel];
        if (target.mStation != nullptr && mChoices.Below(2) == 0) {
            Vorn::StationUtils::AddListener(target.mStationID, childStation);
        } else {
            target.mBroadcaster->AddListener(childStation);
        }
        mTransients[child].mParentChannel = channel;
    }
    Vorn::StationRegistry::ReleaseStation(mTransients[child].mStationID);
}

void Driver::Impl::OpTransientUnchain()
{
    const int child = PickTransient(true);
    if (child < 0) {
        return;
    }
    const Transient station = mTransients[child];
    if (station.mParentChannel < 0 && station.mParentTransient < 0) {
        return;
    }
    Vorn::Station* childStation = Vorn::StationRegistry::RetainStation(station.mStationID);
    if (childStation == nullptr) {
        return;
    }
    if (station.mParentChannel >= 0) {
        Trace("unchain transient %d from channel %d", child, station.mParentChannel);
        mChannels[station.mParentChannel].mBroadcaster->RemoveListener(childStation, true);
        mTransients[child].mParentChannel = -1;
    } else {
        // A parent that can no longer be retained may still relay (a disposal
        // defers its destruction): the chain stays as it is then.
        const hesk::utility::ImmutableString parentID =
            mTransients[station.mParentTransient].mStationID;
        if (Vorn::Station* parentStation = Vorn::StationRegistry::RetainStation(parentID)) {
            Trace("unchain transient %d from transient %d", child, station.mParentTransient);
            parentStation->RemoveListener(childStation, true);
            mTransients[child].mParentTransient = -1;
            Vorn::StationRegistry::ReleaseStation(parentID);
        }
    }
    Vorn::StationRegistry::ReleaseStation(station.mStationID);
}

void Driver::Impl::OpTransientDispose()
{
    const int number = PickTransient(true);
    if (number < 0) {
        return;
    }
    Transient& transient = mTransients[number];
    transient.mGone = true;
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        mPool.erase(
            std::remove_if(mPool.begin(), mPool.end(),
                           [number](const std::pair<int, hesk::utility::ImmutableString>& inEntry) {
                               return inEntry.first == number;
                           }),
            mPool.end());
    }
    Trace("dispose of transient %d on the main thread%s", number,
          mDepth > 0 ? ", inside a delivery" : "");
    const hesk::utility::ImmutableString stationID = transient.mStationID;
    Vorn::StationRegistry::DisposeStation(stationID);
}

void Driver::Impl::OpBroadcastTransient()
{
    const int number = PickTransient(false);
    if (number < 0 || mNesting >= mOptions.mMaxNesting) {
        return;
    }
    if (mDepth == 0) {
        FinishLazyBroadcasts();
        if (Failed()) {
            return;
        }
    }
    const hesk::utility::ImmutableString stationID = mTransients[number].mStationID;
    const std::uint64_t serial = NextSerial();
    const StressMessage message(serial);
    if (mChoices.Below(3) == 0) {
        Trace("post %llu to transient %d", static_cast<unsigned long long>(serial), number);
        Vorn::StationUtils::PostMessageToUIThread(stationID, message, true);
        return;
    }
    Trace("%sbroadcast %llu on transient %d", mDepth > 0 ? "nested " : "",
          static_cast<unsigned long long>(serial), number);
    mBroadcasts.fetch_add(1, std::memory_order_relaxed);
    if (mDepth > 0) {
        ++mNesting;
    }
    Vorn::StationUtils::BroadcastMessage(stationID, message);
    if (mDepth > 0) {
        --mNesting;
    }
}

void Driver::Impl::OpLooseAdd()
{
    std::vector<int> free;
    for (const auto& loose : mLoose) {
        if (loose.second.mChannel < 0 && loose.second.mTransient < 0) {
            free.push_back(loose.first);
        }
    }
    // Inside a delivery only a new listener: one moved from another station
    // may rightly hear the message in progress again there.
    if (mDepth > 0) {
        free.clear();
    }
    int number = -1;
    if (!free.empty() && (mLoose.size() >= kMaxLooseListeners || mChoices.Below(2) == 0)) {
        number = free[mChoices.Below(static_cast<unsigned>(free.size()))];
    } else if (mLoose.size() < kMaxLooseListeners) {
        number = mNextListener++;
        mLoose[number].mListener.reset(new ProbeListener(*this, number, Role::kLoose));
    } else {
        return;
    }
    LooseListener& loose = mLoose[number];
    ProbeListener* listener = loose.mListener.get();
    const int transient = mChoices.Below(3) != 0 ? PickTransient(true) : -1;
    listener->mWorkerState.mMayBeRegistered.store(true);
    if (transient >= 0) {
        Trace("add loose listener %d to transient %d", number, transient);
        Vorn::StationUtils::AddListener(mTransients[transient].mStationID, listener);
        loose.mTransient = transient;
    } else {
        const int channel = static_cast<int>(mChoices.Below(kStations));
        Trace("add loose listener %d to channel %d", number, channel);
        if (mChoices.Below(2) == 0) {
            Vorn::StationUtils::AddListener(mChannels[channel].mStationID, listener);
        } else {
            mChannels[channel].mBroadcaster->AddListener(listener);
        }
        loose.mChannel = channel;
    }
}

void Driver::Impl::OpLooseRemove()
{
    std::vector<int> held;
    for (const auto& loose : mLoose) {
        if (loose.second.mChannel >= 0 || loose.second.mTransient >= 0) {
            held.push_back(loose.first);
        }
    }
    if (held.empty()) {
        return;
    }
    const int number = held[mChoices.Below(static_cast<unsigned>(held.size()))];
    LooseListener& loose = mLoose[number];
    ProbeListener* listener = loose.mListener.get();
    if (loose.mChannel >= 0) {
        Trace("remove loose listener %d from channel %d", number, loose.mChannel);
        if (mChoices.Below(2) == 0) {
            Vorn::StationUtils::RemoveListener(mChannels[loose.mChannel].mStationID, listener);
        } else {
            mChannels[loose.mChannel].mBroadcaster->RemoveListener(listener, true);
        }
        loose.mChannel = -1;
    } else {
        // A disposed station may live on (and relay) until it is destroyed;
        // only a retained one is surely the one to remove the listener from.
        const hesk::utility::ImmutableString stationID = mTransients[loose.mTransient].mStationID;
        Vorn::Station* station = Vorn::StationRegistry::RetainStation(stationID);
        if (station == nullptr) {
            return;
        }
        Trace("remove loose listener %d from transient %d", number, loose.mTransient);
        station->RemoveListener(listener, true);
        Vorn::StationRegistry::ReleaseStation(stationID);
        loose.mTransient = -1;
    }
    listener->mWorkerState.mMayBeRegistered.store(false);
}

void Driver::Impl::OpLooseDestroy()
{
    std::vector<int> idle;
    for (const auto& loose : mLoose) {
        if (loose.second.mListener->Life()->mInside.load() == 0) {
            idle.push_back(loose.first);
        }
    }
    if (idle.empty()) {
        return;
    }
    const int number = idle[mChoices.Below(static_cast<unsigned>(idle.size()))];
    Trace("destroy loose listener %d", number);
    mLoose.erase(number);
}

// A broadcaster that never broadcasts: registering loose listeners there and
// back edits their back-lists on the main thread while other threads may end
// stations that hold them.
void Driver::Impl::OpLooseSide()
{
    if (mLoose.empty()) {
        return;
    }
    auto loose = mLoose.begin();
    std::advance(loose, mChoices.Below(static_cast<unsigned>(mLoose.size())));
    ProbeListener* listener = loose->second.mListener.get();
    Trace("loose listener %d %s the side broadcaster", loose->first,
          loose->second.mSide ? "leaves" : "joins");
    if (loose->second.mSide) {
        mSideBroadcaster->RemoveListener(listener, true);
    } else {
        mSideBroadcaster->AddListener(listener);
    }
    loose->second.mSide = !loose->second.mSide;
}

// Inside its own delivery: the listener leaves its station and joins it again
// (as its newest listener), which the broadcast in progress must not notice.
void Driver::Impl::OpLooseReRegister(int inListener)
{
    auto found = mLoose.find(inListener);
    if (found == mLoose.end()) {
        return;
    }
    LooseListener& loose = found->second;
    ProbeListener* listener = loose.mListener.get();
    hesk::utility::ImmutableString stationID;
    if (loose.mChannel >= 0) {
        stationID = mChannels[loose.mChannel].mStationID;
    } else if (loose.mTransient >= 0) {
        stationID = mTransients[loose.mTransient].mStationID;
    } else {
        return;
    }
    Vorn::Station* station = Vorn::StationRegistry::RetainStation(stationID);
    if (station == nullptr) {
        return;
    }
    Trace("loose listener %d registers itself again inside its delivery", inListener);
    if (mChoices.Below(2) == 0) {
        Vorn::StationUtils::SwitchStation(stationID, stationID, listener);
    } else {
        Vorn::StationUtils::RemoveListener(stationID, listener);
        Vorn::StationUtils::AddListener(stationID, listener);
    }
    Vorn::StationRegistry::ReleaseStation(stationID);
}

// Nothing here changes what the model knows: a loose listener may hear a
// posted broadcast or a relay before the model has seen it begin, so it must
// not, say, broadcast on a fixed channel whose listeners then react.
void Driver::Impl::LooseReact(int inListener)
{
    if (mChoices.Below(3) != 0) {
        return;
    }
    const unsigned operations = mOptions.mOperations;
    switch (mChoices.Below(9)) {
    case 0:
    case 1:
        if (mNesting < mOptions.mMaxNesting) {
            OpBroadcastTransient();
        }
        break;
    case 2:
        // Destroys a station on the main thread, which also destroys those
        // disposed of elsewhere: one of them may be relaying to this listener.
        if ((operations & kOperationDispose) != 0) {
            OpTransientDispose();
        }
        break;
    case 3:
        if ((operations & kOperationRelay) != 0) {
            OpTransientCreate();
        }
        break;
    case 4:
        if ((operations & kOperationSwitch) != 0) {
            OpLooseReRegister(inListener);
        }
        break;
    case 5:
        if ((operations & kOperationRetain) != 0) {
            OpLooseSide();
        }
        break;
    case 6:
        OpLooseAdd();
        break;
    case 7:
        OpLooseRemove();
        break;
    default:
        OpLooseDestroy();
        break;
    }
}

// Relay cycles: a station under itself, or under a station it relays to.
void Driver::Impl::OpCycle()
{
    if (mDepth > 0) {
        return;
    }
    const std::uint64_t reportsBefore = tContractReports;
    char text[160];
    if (mChoices.Below(3) != 0) {
        const int child = static_cast<int>(mChoices.Below(kStations));
        std::vector<int> closing;
        for (int candidate = 0; candidate < kStations; ++candidate) {
            for (int node = candidate; node >= 0; node = mChannels[node].mParent) {
                if (node == child) {
                    closing.push_back(candidate);
                    break;
                }
            }
        }
        const int parent = closing[mChoices.Below(static_cast<unsigned>(closing.size()))];
        Channel& target = mChannels[parent];
        Vorn::Station* station = mChannels[child].mStation;
        Trace("try to chain station %d under channel %d, which closes a cycle", child, parent);
        if (mChoices.Below(2) == 0) {
            Vorn::StationUtils::AddListener(target.mStationID, station);
        } else {
            target.mBroadcaster->AddListener(station);
        }
        if (target.mBroadcaster->HasListener(station)) {
            std::snprintf(text, sizeof(text),
                          "a relay that closes a cycle was accepted: station %d under channel %d",
                          child, parent);
            Fault(text);
        } else if (tContractReports == reportsBefore) {
            Fault("a relay that would close a cycle was refused without a contract report");
        }
        return;
    }
    const int number = PickTransient(true);
    if (number < 0) {
        return;
    }
    const Transient child = mTransients[number];
    Vorn::Station* childStation = Vorn::StationRegistry::RetainStation(child.mStationID);
    if (childStation == nullptr) {
        return;
    }
    // Under its own parent (both retained, so that relay surely stands), or
    // under itself.
    hesk::utility::ImmutableString parentID = child.mStationID;
    Vorn::Station* parentStation = childStation;
    if (child.mParentTransient >= 0 && mChoices.Below(2) == 0) {
        parentID = mTransients[child.mParentTransient].mStationID;
        parentStation = Vorn::StationRegistry::RetainStation(parentID);
    }
    if (parentStation != nullptr) {
        Trace("try to chain transient %d under %s", child.mParentTransient,
              parentStation == childStation ? "itself" : "its own child");
        Vorn::StationUtils::AddListener(child.mStationID, parentStation);
        if (childStation->HasListener(parentStation)) {
            Fault("a relay that closes a cycle of transient stations was accepted");
        } else if (tContractReports == reportsBefore) {
            Fault("a relay that would close a cycle was refused without a contract report");
        }
        if (parentStation != childStation) {
            Vorn::StationRegistry::ReleaseStation(parentID);
        }
    }
    Vorn::StationRegistry::ReleaseStation(child.mStationID);
}

// Helper-thread jobs on transient stations, while the main thread waits:
// the same claims and disposals that workers make, in a replayable order.
void Driver::Impl::OpHelperDispose()
{
    const int number = PickTransient(true);
    if (number < 0) {
        return;
    }
    mTransients[number].mGone = true;
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        mPool.erase(
            std::remove_if(mPool.begin(), mPool.end(),
                           [number](const std::pair<int, hesk::utility::ImmutableString>& inEntry) {
                               return inEntry.first == number;
                           }),
            mPool.end());
    }
    Trace("dispose of transient %d on a helper thread", number);
    const hesk::utility::ImmutableString stationID = mTransients[number].mStationID;
    std::thread([stationID] { Vorn::StationRegistry::DisposeStation(stationID); }).join();
}

void Driver::Impl::OpHelperRetain()
{
    const int number = PickTransient(true);
    if (number < 0) {
        return;
    }
    Trace("retain transient %d on a helper thread", number);
    ++mTransients[number].mHelperRetains;
    const hesk::utility::ImmutableString stationID = mTransients[number].mStationID;
    std::thread([stationID] { Vorn::StationUtils::RetainStation(stationID); }).join();
}

void Driver::Impl::OpHelperRelease()
{
    std::vector<int> retained;
    for (const auto& transient : mTransients) {
        if (transient.second.mHelperRetains > 0) {
            retained.push_back(transient.first);
        }
    }
    if (retained.empty()) {
        return;
    }
    const int number = retained[mChoices.Below(static_cast<unsigned>(retained.size()))];
    Trace("release transient %d on a helper thread", number);
    --mTransients[number].mHelperRetains;
    const hesk::utility::ImmutableString stationID = mTransients[number].mStationID;
    std::thread([stationID] { Vorn::StationUtils::ReleaseStation(stationID); }).join();
}

}  // namespace VornStress
