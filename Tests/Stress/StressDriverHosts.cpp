// Host objects whose last reference goes on another thread, and listeners
// handed off to another thread for deletion while they may be delivered to.
#include "StressDriverImpl.h"

namespace VornStress {

// A host object on a fixed station whose owner's reference goes on another
// thread the next time the main thread locks it, typically while it tests
// the record during a broadcast.
// Each armed host costs the main thread two short threads when it goes;
// a few at a time are enough.
bool Driver::Impl::MayArmHost()
{
    std::lock_guard<std::mutex> lock(mArmedMutex);
    return mArmedHosts.size() < 6;
}

void Driver::Impl::OpHostileHost()
{
    if (!MayArmHost()) {
        return;
    }
    const int channel = static_cast<int>(mChoices.Below(kStations));
    const int number = mNextListener++;
    ProbeHost* host = nullptr;
    Vorn::InterfaceRef<Vorn::ISafeListener> reference =
        ProbeHost::Create(*this, number, Role::kLoose, &host, channel);
    host->mWorkerState.mMayBeRegistered.store(true);
    Trace("hostile host %d on channel %d", number, channel);
    Vorn::StationUtils::AddListener(mChannels[channel].mStationID, reference);
    host->Arm(reference);
}

void Driver::Impl::OnHostArmed(ProbeHost* inHost, bool inArmed)
{
    std::lock_guard<std::mutex> lock(mArmedMutex);
    if (inArmed) {
        mArmedHosts.push_back(inHost);
    } else {
        mArmedHosts.erase(std::remove(mArmedHosts.begin(), mArmedHosts.end(), inHost),
                          mArmedHosts.end());
    }
}

// Hosts armed on stations that no broadcast reaches any more; only at rest
// on the main thread, when no lock of them runs.
void Driver::Impl::ReleaseArmedHosts()
{
    std::vector<ProbeHost*> armed;
    {
        std::lock_guard<std::mutex> lock(mArmedMutex);
        armed = mArmedHosts;
    }
    for (ProbeHost* host : armed) {
        host->Disarm();
    }
}

// A hostile host object's destructor calls the library, as a host's may on
// any thread. On the main thread it also finds out whether it runs under
// the lock of the broadcaster it listened to, where such calls can deadlock
// against another thread: a helper takes that lock, which it gets at once
// unless this thread holds it.
void Driver::Impl::OnHostileHostDeath(int inChannel)
{
    const hesk::utility::ImmutableString stationID = mChannels[inChannel].mStationID;
    Vorn::StationRegistry::FindStation(stationID);
    Vorn::StationUtils::HasListeners(stationID);
    if (!OnMainThread()) {
        return;
    }
    struct Done {
        std::mutex mMutex;
        std::condition_variable mChanged;
        bool mDone = false;
    };
    auto done = std::make_shared<Done>();
    std::thread checker([stationID, done] {
        Vorn::StationUtils::HasListeners(stationID);
        std::lock_guard<std::mutex> lock(done->mMutex);
        done->mDone = true;
        done->mChanged.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(done->mMutex);
        finished =
            done->mChanged.wait_for(lock, std::chrono::seconds(2), [&done] { return done->mDone; });
    }
    if (finished) {
        checker.join();
        return;
    }
    Fault(
        "a host object was destroyed under the lock of the broadcaster that tested it; its "
        "destructor's calls into the library can deadlock there");
    std::lock_guard<std::mutex> lock(mLockCheckMutex);
    mLockChecks.push_back(std::move(checker));
}

void Driver::Impl::JoinLockChecks()
{
    std::vector<std::thread> checks;
    {
        std::lock_guard<std::mutex> lock(mLockCheckMutex);
        checks.swap(mLockChecks);
    }
    for (std::thread& check : checks) {
        check.join();
    }
}

// A listener on a station of its own, after one to three others, registers
// itself again in its delivery (SwitchStation onto the same station or onto
// another, or a removal and an addition); then another thread removes and
// deletes it, or only deletes it, while the delivery may still run.
void Driver::Impl::OpHandoff()
{
    if (mDepth > 0 || mHandoff != nullptr) {
        return;
    }
    Handoff handoff;
    handoff.mAction = static_cast<Handoff::Action>(mChoices.Below(3));
    handoff.mRemoveFirst = mChoices.Below(2) == 0;
    handoff.mStation = Vorn::StationRegistry::UniqueStationID();
    Vorn::StationRegistry::RegisterStation(handoff.mStation, &CreateProbeStation);
    if (handoff.mAction == Handoff::Action::kSwitchOther) {
        handoff.mOther = Vorn::StationRegistry::UniqueStationID();
        Vorn::StationRegistry::RegisterStation(handoff.mOther, &CreateProbeStation);
    }
    const int number = mNextListener++;
    handoff.mListener = new ProbeListener(*this, number, Role::kHandoff);
    handoff.mListener->mWorkerState.mMayBeRegistered.store(true);
    Vorn::StationUtils::AddListener(handoff.mStation, handoff.mListener);
    std::vector<boost::shared_ptr<ProbeListener>> fillers(1 + mChoices.Below(3));
    for (auto& filler : fillers) {
        filler.reset(new ProbeListener(*this, mNextListener++, Role::kFiller));
        filler->mWorkerState.mMayBeRegistered.store(true);
        Vorn::StationUtils::AddListener(handoff.mStation, filler.get());
    }
    static const char* const kActions[] = {"switches onto its own station",
                                           "switches to another station",
                                           "leaves and rejoins its station"};
    Trace("handoff listener %d %s, then %s on a helper thread", number,
          kActions[static_cast<int>(handoff.mAction)],
          handoff.mRemoveFirst ? "is removed and deleted" : "is deleted");
    mHandoff = &handoff;
    mBroadcasts.fetch_add(1, std::memory_order_relaxed);
    Vorn::StationUtils::BroadcastMessage(handoff.mStation, StressMessage(NextSerial()));
    mHandoff = nullptr;
    if (handoff.mDeleter.joinable()) {
        handoff.mDeleter.join();
    } else {
        Vorn::StationUtils::RemoveListener(handoff.mStation, handoff.mListener);
        delete handoff.mListener;
    }
    for (auto& filler : fillers) {
        Vorn::StationUtils::RemoveListener(handoff.mStation, filler.get());
        filler->mWorkerState.mMayBeRegistered.store(false);
    }
    fillers.clear();
    Vorn::StationRegistry::DisposeStation(handoff.mStation);
    if (handoff.mAction == Handoff::Action::kSwitchOther) {
        Vorn::StationRegistry::DisposeStation(handoff.mOther);
    }
}

void Driver::Impl::HandoffDelivery(ProbeListener* inListener)
{
    Handoff* handoff = mHandoff;
    if (handoff == nullptr || handoff->mStarted || handoff->mListener != inListener) {
        return;
    }
    handoff->mStarted = true;
    switch (handoff->mAction) {
    case Handoff::Action::kSwitchSame:
        Vorn::StationUtils::SwitchStation(handoff->mStation, handoff->mStation, inListener);
        break;
    case Handoff::Action::kSwitchOther:
        Vorn::StationUtils::SwitchStation(handoff->mStation, handoff->mOther, inListener);
        break;
    case Handoff::Action::kRemoveAndAdd:
        Vorn::StationUtils::RemoveListener(handoff->mStation, inListener);
        Vorn::StationUtils::AddListener(handoff->mStation, inListener);
        break;
    }
    const std::shared_ptr<ListenerLife> life = inListener->Life();
    handoff->mDeleter = std::thread([this, handoff, inListener, life] {
        if (handoff->mRemoveFirst) {
            Vorn::StationUtils::RemoveListener(handoff->mStation, inListener);
            if (handoff->mAction == Handoff::Action::kSwitchOther) {
                Vorn::StationUtils::RemoveListener(handoff->mOther, inListener);
            }
            // Only a listener that the delivering station holds again makes
            // its removal wait; one moved elsewhere is waited for by its
            // delete.
            if (handoff->mAction != Handoff::Action::kSwitchOther && life->mInside.load() != 0) {
                Fault(
                    "a removal on another thread returned while the main thread was still "
                    "delivering to the listener");
            }
            inListener->mWorkerState.mMayBeRegistered.store(false);
        }
        delete inListener;
        std::lock_guard<std::mutex> lock(handoff->mMutex);
        handoff->mDeleted = true;
        handoff->mChanged.notify_all();
    });
    // The delivery goes on a moment: a removal or delete that wrongly returns
    // at once shows itself meanwhile, and a right one simply waits longer.
    std::unique_lock<std::mutex> lock(handoff->mMutex);
    handoff->mChanged.wait_for(lock, std::chrono::milliseconds(2),
                               [handoff] { return handoff->mDeleted; });
}

}  // namespace VornStress
