// The listener workers: their own listeners added, removed and destroyed on
// other threads, and what is checked of their deliveries.
#include "StressDriverImpl.h"

namespace VornStress {

namespace {

// One slot of a worker. A kSafe slot fills mHost and mHostObject and leaves mListener empty; the
// other two kinds fill only mListener, so the two halves are never set together.
struct WorkerListener {
    Kind mKind = Kind::kRaw;
    int mChannel = 0;
    boost::shared_ptr<ProbeListener> mListener;
    Vorn::InterfaceRef<Vorn::ISafeListener> mHost;
    // Points at the object that mHost keeps alive, so it has to be cleared whenever that reference
    // is dropped.
    ProbeHost* mHostObject = nullptr;

    // Needs a slot that create has filled: after destroy both pointers are null and there is no
    // state to return.
    WorkerProbeState& State()
    {
        return mHostObject != nullptr ? mHostObject->mWorkerState : mListener->mWorkerState;
    }
};

}  // namespace

// Runs random operations on a fixed set of slots until the driver stops or fails, then takes its
// own listeners down. The slots, the engine and the hostile hosts are locals of this thread; other
// threads meet them only through registrations and the driver's shared state.
void Driver::Impl::ListenerWorker(unsigned inIndex)
{
    // The index gives each worker of a run its own sequence: seed 5 gives 39595 for worker 0 and
    // 39596 for worker 1.
    std::mt19937_64 engine(mOptions.mWorkerSeed * 7919 + inIndex);
    // Yields 0 to inBound - 1; a bound of zero would divide by zero.
    auto below = [&engine](unsigned inBound) { return static_cast<unsigned>(engine() % inBound); };
    WorkerListener listeners[kWorkerListeners];
    // Decremented before each use, so worker 0 starts numbering at -1001 and worker 1 at -2001.
    int number = -1000 * static_cast<int>(inIndex + 1);

    // Overwrites the whole slot without removing anything, so a slot in use must go through
    // destroy first.
    auto create = [&](WorkerListener& ioListener) {
        ioListener = WorkerListener();
        ioListener.mKind = static_cast<Kind>(below(3));
        ioListener.mChannel = static_cast<int>(below(kChannels));
        if (ioListener.mKind == Kind::kSafe) {
            ioListener.mHost =
                ProbeHost::Create(*this, --number, Role::kWorker, &ioListener.mHostObject);
        } else {
            ioListener.mListener.reset(new ProbeListener(*this, --number, Role::kWorker));
        }
    };
    auto add = [&](WorkerListener& ioListener) {
        Channel& channel = mChannels[ioListener.mChannel];
        // A channel without a station can only be reached through its broadcaster. The route is
        // drawn afresh for each call, so a listener added one way may be removed the other way.
        const bool viaUtilities = channel.mStation != nullptr && below(2) == 0;
        // Set before the call, because another thread may deliver to the listener before the add
        // has returned.
        ioListener.State().mMayBeRegistered.store(true);
        switch (ioListener.mKind) {
        case Kind::kRaw:
            AddThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                       static_cast<Vorn::Listener*>(ioListener.mListener.get()));
            break;
        case Kind::kWeak:
            // The channel is handed only a weak pointer, so the slot's shared pointer still
            // decides when the listener dies.
            AddThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                       boost::weak_ptr<Vorn::Listener>(ioListener.mListener));
            break;
        default:
            AddThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster, ioListener.mHost);
            break;
        }
    };
    // May run on a listener that was never added, or was added several times, since the main loop
    // picks operations without looking at the slot's history.
    auto remove = [&](WorkerListener& ioListener) {
        Channel& channel = mChannels[ioListener.mChannel];
        const bool viaUtilities = channel.mStation != nullptr && below(2) == 0;
        switch (ioListener.mKind) {
        case Kind::kRaw:
            RemoveThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                          static_cast<Vorn::Listener*>(ioListener.mListener.get()));
            break;
        case Kind::kWeak:
            RemoveThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                          boost::weak_ptr<Vorn::Listener>(ioListener.mListener));
            break;
        default:
            RemoveThrough(viaUtilities, channel.mStationID, *channel.mBroadcaster,
                          ioListener.mHost);
            break;
        }
        // From here on nothing may reach it through this registration.
        ioListener.State().mMayBeRegistered.store(false);
    };
    // Weak and safe listeners are let go while possibly still registered, which exercises expiry
    // during deliveries. The slot is unusable until create fills it again.
    auto destroy = [&](WorkerListener& ioListener) {
        // A Listener's own destructor would wait only after the derived part
        // had gone; a careful owner removes it first, then lets it go.
        if (ioListener.mKind == Kind::kRaw) {
            remove(ioListener);
        }
        ioListener.mListener.reset();
        ioListener.mHost = nullptr;
        ioListener.mHostObject = nullptr;
    };

    // The lifetime operations of a worker, each as often as it appears here.
    std::vector<int> lifetimeSteps;
    const unsigned operations = mOptions.mOperations;
    if ((operations & kOperationRetain) != 0) {
        // Repeats act as weights: with only retain and dispose enabled the list is 0, 0, 1, 2, so
        // step 0 is drawn half the time.
        lifetimeSteps.insert(lifetimeSteps.end(), {0, 0, 1});
    }
    if ((operations & kOperationDispose) != 0) {
        lifetimeSteps.push_back(2);
    }
    if ((operations & kOperationWorkerStations) != 0) {
        lifetimeSteps.push_back(3);
    }
    if ((operations & kOperationHosts) != 0) {
        lifetimeSteps.insert(lifetimeSteps.end(), {4, 5});
    }
    if ((operations & kOperationRestart) != 0) {
        lifetimeSteps.push_back(6);
    }
    if ((operations & kOperationTyped) != 0) {
        lifetimeSteps.push_back(7);
    }
    // Each pair holds the reference that keeps its host alive and the plain pointer needed to arm
    // it.
    std::vector<std::pair<Vorn::InterfaceRef<Vorn::ISafeListener>, ProbeHost*>> hostileHosts;

    auto lifetimeStep = [&]() {
        hesk::utility::ImmutableString stationID;
        // Must not run with an empty list, as the bound would be zero; the main loop ensures this
        // through lifetimeShare.
        switch (lifetimeSteps[below(static_cast<unsigned>(lifetimeSteps.size()))]) {
        case 0:
            // A retain that may outlast a disposal on the main thread, so that
            // the release here is the last claim on the station.
            if (PickPoolStation(engine(), false, stationID)) {
                Vorn::StationUtils::RetainStation(stationID);
                const unsigned actions = 1 + below(3);
                for (unsigned action = 0; action < actions; ++action) {
                    switch (below(3)) {
                    case 0:
                        Vorn::StationUtils::HasListeners(stationID);
                        break;
                    case 1:
                        // The serial carries the off-main-thread bit because this broadcast runs
                        // on the worker; the message posted to the UI thread below goes without
                        // it.
                        Vorn::StationUtils::BroadcastMessage(
                            stationID, StressMessage(NextSerial() | kOffMainThreadBit));
                        break;
                    default:
                        Vorn::StationUtils::PostMessageToUIThread(
                            stationID, StressMessage(NextSerial()), false);
                        break;
                    }
                    // Gives other threads a chance to dispose of the station between the retain
                    // and the release.
                    std::this_thread::yield();
                }
                Vorn::StationUtils::ReleaseStation(stationID);
            }
            break;
        case 1:
            // Uses the station with no claim on it, so it may be disposed of between the choice
            // and the call.
            if (PickPoolStation(engine(), false, stationID)) {
                if (below(2) == 0) {
                    Vorn::StationUtils::HasListeners(stationID);
                } else {
                    Vorn::StationUtils::BroadcastMessage(
                        stationID, StressMessage(NextSerial() | kOffMainThreadBit));
                }
            }
            break;
        case 2:
            if (PickPoolStation(engine(), true, stationID)) {
                Vorn::StationRegistry::DisposeStation(stationID);
            }
            break;
        case 3: {
            // This worker's raw listener goes on a station of its own, which
            // the worker disposes of at once and the library destroys later;
            // the listener goes on being registered elsewhere from here.
            WorkerListener* own = nullptr;
            // Keeps the last raw slot found. With no raw slot the step does nothing, though it
            // still counts as a lifetime operation.
            for (WorkerListener& candidate : listeners) {
                if (candidate.mKind == Kind::kRaw) {
                    own = &candidate;
                }
            }
            if (own != nullptr) {
                stationID = Vorn::StationRegistry::UniqueStationID();
                Vorn::StationRegistry::RegisterStation(stationID, &CreateProbeStation);
                Vorn::StationUtils::AddListener(stationID, own->mListener.get());
                Vorn::StationRegistry::DisposeStation(stationID);
            }
            break;
        }
        case 4:
            if (hostileHosts.size() < 3) {
                // Bounded by kStations rather than kChannels, because the listener is added by
                // station ID.
                const int channel = static_cast<int>(below(kStations));
                ProbeHost* host = nullptr;
                Vorn::InterfaceRef<Vorn::ISafeListener> reference =
                    ProbeHost::Create(*this, --number, Role::kLoose, &host, channel);
                host->mWorkerState.mMayBeRegistered.store(true);
                Vorn::StationUtils::AddListener(mChannels[channel].mStationID, reference);
                hostileHosts.emplace_back(std::move(reference), host);
            }
            break;
        case 5:
            if (!hostileHosts.empty()) {
                // No removal first: a dead host object's record goes by itself.
                const std::size_t index = below(static_cast<unsigned>(hostileHosts.size()));
                // Taken out of the vector before it is armed or released, so the list no longer
                // holds the host when its end begins. Its mMayBeRegistered stays true, as no
                // removal marks a point after which deliveries are forbidden.
                auto hostile = std::move(hostileHosts[index]);
                hostileHosts.erase(hostileHosts.begin() + static_cast<std::ptrdiff_t>(index));
                if (below(2) == 0 && MayArmHost()) {
                    hostile.second->Arm(hostile.first);
                } else {
                    hostile.first = nullptr;
                }
            }
            break;
        case 6:
            Vorn::Messaging::Initialize();
            Vorn::Messaging::Terminate();
            break;
        default:
            // A subscription made and ended here while the main thread may
            // broadcast on its station, dispose of it or relay through it.
            if (PickPoolStation(engine(), false, stationID)) {
                RunWorkerSubscription(
                    engine, stationID,
                    [](const hesk::utility::ImmutableString& inStationID,
                       std::function<void()> inHeard) {
                        // Captures inHeard by value, since the subscription's handler can run
                        // after this function has returned.
                        return Vorn::Subscribe(inStationID,
                                               [inHeard](const StressMessage&) { inHeard(); });
                    },
                    [this](const std::string& inWhat) { Fault(inWhat); });
            }
            break;
        }
    };

    for (WorkerListener& listener : listeners) {
        create(listener);
    }
    // Four of twelve draws, a third, go to lifetime steps; with none enabled the draw stays below
    // 8 and never reaches the default case.
    const unsigned lifetimeShare = lifetimeSteps.empty() ? 0 : 4;
    while (!mStop.load() && !Failed()) {
        WaitWhileParked();
        // Checked again because the stop or failure may have come while the worker was parked.
        if (mStop.load() || Failed()) {
            break;
        }
        WorkerListener& listener = listeners[below(kWorkerListeners)];
        switch (below(8 + lifetimeShare)) {
        case 0:
        case 1:
        case 2:
            add(listener);
            break;
        case 3:
        case 4:
            remove(listener);
            break;
        case 5:
            destroy(listener);
            // Draws kind and channel anew, so a slot changes character during the run.
            create(listener);
            break;
        case 6: {
            const Channel& channel = mChannels[below(kStations)];
            Vorn::StationUtils::HasListeners(channel.mStationID);
            break;
        }
        case 7: {
            const Channel& channel = mChannels[below(kChannels)];
            const StressMessage message(NextSerial() | kOffMainThreadBit);
            channel.mBroadcaster->BroadcastMessage(message);
            break;
        }
        default:
            lifetimeStep();
            // Relaxed order is enough for a plain tally that guards no other data.
            mLifetimeOperations.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        mWorkerOperations.fetch_add(1, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> lock(mParkMutex);
        // Changed under the mutex and then announced, so a thread waiting on the parking counts
        // cannot miss that this worker has left. It comes before the cleanup, whose removals may
        // have to wait.
        --mParkable;
    }
    mParkChanged.notify_all();
    // Raw listeners must be removed before the array goes out of scope, or their registrations
    // would outlive them.
    for (WorkerListener& listener : listeners) {
        destroy(listener);
    }
    hostileHosts.clear();
}

}  // namespace VornStress
