// The library as a whole: a station disposed of from its own delivery, workers
// parked across stops, stops and restarts (also inside a delivery),
// misnamed factories and the typed races.
#include "StressDriverImpl.h"

namespace VornStress {

// A disposal on the main thread of a station nobody else knows, which also
// destroys the stations that workers disposed of meanwhile.
void Driver::Impl::OpDisposeOwnStation()
{
    const hesk::utility::ImmutableString stationID = Vorn::StationRegistry::UniqueStationID();
    Vorn::StationRegistry::RegisterStation(stationID, &CreateProbeStation);
    Vorn::StationRegistry::FindStation(stationID);
    Trace("dispose of a station of the main thread's own");
    Vorn::StationRegistry::DisposeStation(stationID);
}

void Driver::Impl::ParkWorkers()
{
    std::unique_lock<std::mutex> lock(mParkMutex);
    mParkRequested = true;
    mParkChanged.wait(lock, [this] { return mParked >= mParkable; });
}

void Driver::Impl::UnparkWorkers()
{
    {
        std::lock_guard<std::mutex> lock(mParkMutex);
        mParkRequested = false;
    }
    mParkChanged.notify_all();
}

// Listener workers wait here while the main thread stops and restarts the
// library: a Terminate may not run while other threads use the stations.
// Post workers go on posting.
void Driver::Impl::WaitWhileParked()
{
    std::unique_lock<std::mutex> lock(mParkMutex);
    if (!mParkRequested) {
        return;
    }
    ++mParked;
    mParkChanged.notify_all();
    mParkChanged.wait(lock, [this] { return !mParkRequested || mStop.load(); });
    --mParked;
}

bool Driver::Impl::PickPoolStation(std::uint64_t inRandom, bool inRemove,
                                   hesk::utility::ImmutableString& outStationID)
{
    std::lock_guard<std::mutex> lock(mPoolMutex);
    if (mPool.empty()) {
        return false;
    }
    const std::size_t index = static_cast<std::size_t>(inRandom % mPool.size());
    outStationID = mPool[index].second;
    if (inRemove) {
        mWorkerDisposals.push_back(mPool[index].first);
        mPool.erase(mPool.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return true;
}

void Driver::Impl::StopLibrary(bool inOnHelper)
{
    Trace("final Terminate at rest%s", inOnHelper ? ", on a helper thread" : "");
    mEpoch.fetch_add(1);
    mRunning = false;
    mSuspended = true;
    sTerminating.fetch_add(1);
    if (inOnHelper) {
        std::thread([] { Vorn::Messaging::Terminate(); }).join();
    } else {
        Vorn::Messaging::Terminate();
    }
    sTerminating.fetch_sub(1);
}

void Driver::Impl::StartLibrary()
{
    Trace("Initialize again");
    Vorn::Messaging::Initialize();
    mRunning = true;
    mEpoch.fetch_add(1);
    mStack.clear();
    mSuspended = false;
    SetUpFixedStations();
    // Every transient station went with the registry; those waiting for a
    // disposal on the main thread relay from nothing any more.
    mTransients.clear();
    {
        std::lock_guard<std::mutex> lock(mPoolMutex);
        mPool.clear();
        mWorkerDisposals.clear();
    }
    for (auto& loose : mLoose) {
        loose.second.mChannel = -1;
        loose.second.mTransient = -1;
        loose.second.mListener->mWorkerState.mMayBeRegistered.store(false);
    }
    ReleaseArmedHosts();
    // Posts dropped by the stop never come back to lower the count.
    mOutstandingPosts.store(0);
    mRestarts.fetch_add(1, std::memory_order_relaxed);
}

// The final Terminate from inside a delivery on a fixed station, possibly
// nested in relays and in broadcasts of its own, made by the listener or by
// another thread while the delivery waits a moment; then a restart.
void Driver::Impl::OpTerminateInDelivery()
{
    if (mDepth > 0 || mTerminator != nullptr || mChoices.Below(2) != 0) {
        return;
    }
    ParkWorkers();
    FinishLazyBroadcasts();
    auto* terminator = new Terminator();
    terminator->mFromHelper = mChoices.Below(2) == 0;
    terminator->mNested = static_cast<int>(mChoices.Below(3));
    terminator->mChannel = static_cast<int>(mChoices.Below(kStations));
    const int channel = terminator->mChannel;
    boost::shared_ptr<ProbeListener> listener(
        new ProbeListener(*this, mNextListener++, Role::kTerminator));
    Vorn::StationUtils::AddListener(mChannels[channel].mStationID, listener.get());
    int root = channel;
    while (mChannels[root].mParent >= 0) {
        root = mChannels[root].mParent;
    }
    Trace("terminate %s inside a delivery on channel %d (broadcast on %d, %d nested)",
          terminator->mFromHelper ? "from a helper thread" : "from the listener", channel, root,
          terminator->mNested);
    mTerminator = terminator;
    BroadcastOn(root);
    if (!terminator->mFired && !Failed()) {
        BroadcastOn(channel);
    }
    if (!terminator->mFired) {
        StopLibrary(false);  // broadcasting was stopped on its way
    }
    if (terminator->mHelper.joinable()) {
        terminator->mHelper.join();
    }
    mTerminator = nullptr;
    delete terminator;
    if (!Failed()) {
        StartLibrary();
    }
    listener.reset();
    UnparkWorkers();
}

void Driver::Impl::TerminatorDelivery()
{
    Terminator* terminator = mTerminator;
    if (terminator == nullptr || terminator->mFired) {
        return;
    }
    if (terminator->mNested > 0) {
        --terminator->mNested;
        BroadcastOn(terminator->mChannel);
        if (terminator->mFired || Failed()) {
            return;
        }
    }
    terminator->mFired = true;
    mEpoch.fetch_add(1);
    mRunning = false;
    mSuspended = true;
    sTerminating.fetch_add(1);
    if (!terminator->mFromHelper) {
        Vorn::Messaging::Terminate();
        sTerminating.fetch_sub(1);
        return;
    }
    terminator->mHelper = std::thread([terminator] {
        Vorn::Messaging::Terminate();
        sTerminating.fetch_sub(1);
        std::lock_guard<std::mutex> lock(terminator->mMutex);
        terminator->mDone = true;
        terminator->mChanged.notify_all();
    });
    // The delivery waits a moment for the other thread's Terminate, which
    // may itself wait for this delivery to end.
    std::unique_lock<std::mutex> lock(terminator->mMutex);
    terminator->mChanged.wait_for(lock, std::chrono::milliseconds(20),
                                  [terminator] { return terminator->mDone; });
}

// Stops and starts at rest, on the main thread or another one, or an inner
// Initialize/Terminate pair that only counts.
void Driver::Impl::OpRestart()
{
    if (mDepth > 0 || mChoices.Below(3) != 0) {
        return;
    }
    if (mChoices.Below(2) == 0) {
        Trace("inner Initialize and Terminate");
        Vorn::Messaging::Initialize();
        Vorn::Messaging::Terminate();
        return;
    }
    ParkWorkers();
    FinishLazyBroadcasts();
    StopLibrary(mChoices.Below(2) == 0);
    StartLibrary();
    UnparkWorkers();
}

// A factory that makes a station of another identifier (that of a transient
// station): the registry must report it and keep nothing under the
// identifier, and the stray station's release must not reach the other one.
void Driver::Impl::OpMisnamedFactory()
{
    const int number = PickTransient(true);
    if (number < 0 || mDepth > 0) {
        return;
    }
    const hesk::utility::ImmutableString stationID = Vorn::StationRegistry::UniqueStationID();
    {
        std::lock_guard<std::mutex> lock(sMisnamedMutex);
        sMisnamedTarget = mTransients[number].mStationID;
    }
    Trace("misnamed factory: makes transient %d's identifier", number);
    Vorn::StationRegistry::RegisterStation(stationID, &CreateMisnamedStation);
    const std::uint64_t reportsBefore = tContractReports;
    switch (mChoices.Below(3)) {
    case 0:
        Vorn::StationUtils::HasListeners(stationID);
        break;
    case 1:
        Vorn::StationUtils::BroadcastMessage(stationID, StressMessage(NextSerial()));
        break;
    default:
        Vorn::StationUtils::StartBroadcasting(stationID);
        break;
    }
    Vorn::Station* stored = Vorn::StationRegistry::FindStation(stationID);
    if (stored != nullptr && stored->GetStationID() != stationID) {
        Fault(
            "the registry keeps, under an identifier, a station that its factory made with "
            "another identifier");
    } else if (tContractReports == reportsBefore) {
        Fault(
            "a station factory that returned a station of another identifier went "
            "unreported");
    }
    Vorn::StationRegistry::DisposeStation(stationID);
}

void Driver::Impl::OpTypedRace()
{
    if (!mRunning || mDepth > 0) {
        return;
    }
    TypedRaceHooks hooks;
    hooks.mBelow = [this](unsigned inBound) { return mChoices.Below(inBound); };
    hooks.mFault = [](const std::string& inWhat) { ProbeFault(inWhat); };
    hooks.mTrace = [this](const std::string& inWhat) { Trace("%s", inWhat.c_str()); };
    RunTypedRace(hooks);
}

// ---------------------------------------------------------------------------
// Workers.

}  // namespace VornStress
