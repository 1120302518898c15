#include "TypedRaces.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Support/Latch.h"
#include "VornMessaging.h"

namespace VornStress {

namespace {

using hesk::utility::ImmutableString;

class RaceNote : public Vorn::MessageImpl<RaceNote> {};

// Stations of the race's factory alive now; a station counts until the end
// of its own destructor, the last code of the factory's module that it runs.
std::atomic<int> sLiveRaceStations{0};

class RaceStation final : public Vorn::Station {
public:
    explicit RaceStation(const ImmutableString& inStationID) : Vorn::Station(inStationID)
    {
        sLiveRaceStations.fetch_add(1);
    }
    ~RaceStation() override
    {
        // Some of the module's own work, so that a worker's UnregisterFactory
        // has a chance to ask while it runs.
        for (int i = 0; i < 16; ++i) {
            std::this_thread::yield();
        }
        sLiveRaceStations.fetch_sub(1);
    }
};

Vorn::Station* CreateRaceStation(const ImmutableString& inStationID)
{
    return new RaceStation(inStationID);
}

// What a handler and the end of its subscription share. The handler counts
// itself in before it looks at mEnded, and the end sets mEnded before it
// looks at the count, so a delivery that runs across the end's return, or
// begins after it, is seen by one side or the other.
struct HandlerProbe {
    std::atomic<int> mInside{0};
    std::atomic<bool> mEnded{false};
    std::atomic<bool> mOwnerDead{false};
    std::atomic<int> mHeard{0};
    // Freed by the end: a handler that runs later reads freed memory, which
    // AddressSanitizer reports even where the counts happen to miss it.
    std::unique_ptr<std::vector<int>> mPayload = std::make_unique<std::vector<int>>(8, 1);
    // The payload as the handler sees it (the handler never reads the owner's
    // pointer, which the end resets).
    const std::vector<int>* mPayloadSeen = mPayload.get();
};

// The tracked owner of a handler; its death must end the handler's calls.
struct ProbeOwner {
    explicit ProbeOwner(std::shared_ptr<HandlerProbe> inProbe) : mProbe(std::move(inProbe)) {}
    ~ProbeOwner() { mProbe->mOwnerDead.store(true); }
    std::shared_ptr<HandlerProbe> mProbe;
};

// The body of every probed handler: inExtra runs inside the delivery.
void Heard(HandlerProbe& ioProbe, unsigned inSpins,
           const std::function<void(const std::string&)>& inFault,
           const std::function<void()>& inExtra)
{
    ioProbe.mInside.fetch_add(1);
    if (ioProbe.mEnded.load()) {
        inFault("a handler was called after a removal or disconnect of it had returned");
    }
    if (ioProbe.mOwnerDead.load()) {
        inFault("a handler was called after its owner had died");
    }
    ioProbe.mHeard.fetch_add(1);
    if (inExtra) {
        inExtra();
    }
    int sum = 0;
    for (unsigned spin = 0; spin < inSpins; ++spin) {
        std::this_thread::yield();
        sum += (*ioProbe.mPayloadSeen)[spin % 8];
    }
    if (sum != static_cast<int>(inSpins)) {
        inFault("a handler read its state after it had been freed");
    }
    ioProbe.mInside.fetch_sub(1);
}

// After a removal or disconnect made on a worker has returned.
void CheckEndedOnWorker(HandlerProbe& ioProbe,
                        const std::function<void(const std::string&)>& inFault)
{
    ioProbe.mEnded.store(true);
    if (ioProbe.mInside.load() != 0) {
        inFault(
            "a removal or disconnect on a worker returned while a delivery to that listener ran");
    }
    ioProbe.mPayload.reset();
}

// A raw listener that the race adds and removes by identifier.
class ProbedListener final : public Vorn::Listener {
public:
    explicit ProbedListener(std::function<void()> inHeard) : mHeard(std::move(inHeard)) {}
    void ListenToMessage(const Vorn::Message& inMessage) override
    {
        if (Vorn::MessageCast<RaceNote>(inMessage) != nullptr) {
            mHeard();
        }
    }

private:
    std::function<void()> mHeard;
};

enum class Target { kStationID, kStationObject };
enum class End { kDisconnect, kDestroy, kMoveAway, kMoveAssign, kRemoveByID };
enum class WorkerAct { kDispose, kRegisterAgain, kDropOwner, kUnregisterFactory };

const char* EndName(End inEnd)
{
    switch (inEnd) {
    case End::kDisconnect:
        return "disconnect";
    case End::kDestroy:
        return "destroy";
    case End::kMoveAway:
        return "move away and destroy";
    case End::kMoveAssign:
        return "move-assign over";
    case End::kRemoveByID:
        return "raw listener removed by identifier";
    }
    return "?";
}

void EndSubscription(std::unique_ptr<Vorn::Subscription>& ioSubscription, End inEnd)
{
    switch (inEnd) {
    case End::kDisconnect:
        ioSubscription->Disconnect();
        break;
    case End::kMoveAway: {
        Vorn::Subscription moved(std::move(*ioSubscription));
        ioSubscription.reset();
        break;
    }
    case End::kMoveAssign:
        *ioSubscription = Vorn::Subscription();
        break;
    default:
        ioSubscription.reset();
        break;
    }
}

}  // namespace

void RunTypedRace(const TypedRaceHooks& inHooks)
{
    const ImmutableString stationID = Vorn::StationRegistry::UniqueStationID();
    Vorn::StationRegistry::RegisterStation(stationID, &CreateRaceStation);
    Vorn::Station* const station = Vorn::StationRegistry::FindStation(stationID);
    if (station == nullptr) {
        return;
    }
    Vorn::Broadcaster relay;
    relay.AddListener(station);

    const Target target = inHooks.mBelow(2) == 0 ? Target::kStationID : Target::kStationObject;
    End end = static_cast<End>(inHooks.mBelow(5));
    if (end == End::kRemoveByID && target != Target::kStationID) {
        end = End::kDisconnect;
    }
    const bool tracksOwner = end != End::kRemoveByID && inHooks.mBelow(2) == 0;
    const bool handlerDisposes = inHooks.mBelow(4) == 0;
    std::vector<WorkerAct> acts;
    for (unsigned act = inHooks.mBelow(3); act > 0; --act) {
        acts.push_back(static_cast<WorkerAct>(inHooks.mBelow(4)));
    }
    const unsigned spins = inHooks.mBelow(48);
    const unsigned rounds = 2 + inHooks.mBelow(4);
    const unsigned mainEndRound = inHooks.mBelow(rounds + 1);
    const bool mainEndsInside = inHooks.mBelow(2) == 0;
    inHooks.mTrace(std::string("typed race: ") + EndName(end) + " on a worker, target " +
                   (target == Target::kStationID ? "identifier" : "Station object") +
                   (tracksOwner ? ", owner tracked" : "") +
                   (handlerDisposes ? ", handler disposes of its station" : "") + ", " +
                   std::to_string(acts.size()) + " worker acts, " + std::to_string(rounds) +
                   " rounds");

    auto probe = std::make_shared<HandlerProbe>();
    VornTest::Latch started;
    std::atomic<bool> startedOnce{false};
    const std::function<void()> onFirst = [&] {
        if (startedOnce.exchange(true)) {
            return;
        }
        if (handlerDisposes) {
            Vorn::StationRegistry::DisposeStation(stationID);
        }
        started.CountDown();
    };
    const auto handler = [probe, spins, &inHooks, onFirst](const RaceNote&) {
        Heard(*probe, spins, inHooks.mFault, onFirst);
    };
    const Vorn::Subscription::Target subscribed = target == Target::kStationID
                                                      ? Vorn::Subscription::Target(stationID)
                                                      : Vorn::Subscription::Target(*station);

    std::unique_ptr<Vorn::Subscription> subscription;
    std::unique_ptr<ProbedListener> listener;
    std::shared_ptr<ProbeOwner> owner;
    if (end == End::kRemoveByID) {
        listener = std::make_unique<ProbedListener>(
            [probe, spins, &inHooks, onFirst] { Heard(*probe, spins, inHooks.mFault, onFirst); });
        Vorn::StationUtils::AddListener(stationID, listener.get());
    } else if (tracksOwner) {
        owner = std::make_shared<ProbeOwner>(probe);
        subscription =
            std::make_unique<Vorn::Subscription>(Vorn::Subscribe(subscribed, handler, owner));
    } else {
        subscription = std::make_unique<Vorn::Subscription>(Vorn::Subscribe(subscribed, handler));
    }

    // The main thread's own subscription, ended on the main thread.
    auto mainProbe = std::make_shared<HandlerProbe>();
    std::unique_ptr<Vorn::Subscription> mainSubscription;
    unsigned round = 0;
    mainSubscription = std::make_unique<Vorn::Subscription>(
        Vorn::Subscribe(subscribed, [mainProbe, &mainSubscription, &round, mainEndRound,
                                     mainEndsInside, &inHooks](const RaceNote&) {
            Heard(*mainProbe, 0, inHooks.mFault, [&] {
                if (mainEndsInside && round == mainEndRound && mainSubscription) {
                    // Inside its own delivery: the handler finishes normally.
                    mainSubscription.reset();
                    mainProbe->mEnded.store(true);
                }
            });
        }));

    std::thread worker([&, owner = std::move(owner)]() mutable {
        started.Wait();
        for (WorkerAct act : acts) {
            switch (act) {
            case WorkerAct::kDispose:
                Vorn::StationRegistry::DisposeStation(stationID);
                break;
            case WorkerAct::kRegisterAgain:
                Vorn::StationRegistry::DisposeStation(stationID);
                Vorn::StationRegistry::RegisterStation(stationID, &CreateRaceStation);
                Vorn::StationRegistry::FindStation(stationID);
                break;
            case WorkerAct::kDropOwner:
                owner.reset();
                break;
            case WorkerAct::kUnregisterFactory:
                if (Vorn::StationRegistry::UnregisterFactory(&CreateRaceStation) == 0 &&
                    sLiveRaceStations.load() != 0) {
                    inHooks.mFault(
                        "UnregisterFactory answered 0 while a station of the factory lived");
                }
                break;
            }
        }
        if (end == End::kRemoveByID) {
            Vorn::StationUtils::RemoveListener(stationID, listener.get());
            CheckEndedOnWorker(*probe, inHooks.mFault);
            listener.reset();
        } else {
            EndSubscription(subscription, end);
            CheckEndedOnWorker(*probe, inHooks.mFault);
        }
        owner.reset();
    });

    // Round 0 on the Station object itself, which nobody has disposed of yet;
    // then by relay and by identifier, which reach it only while it lives.
    for (round = 0; round < rounds; ++round) {
        if (!mainEndsInside && round == mainEndRound && mainSubscription) {
            mainSubscription->Disconnect();
            mainProbe->mEnded.store(true);
        }
        const RaceNote note;
        if (round == 0) {
            station->BroadcastMessage(note);
        } else if (round % 2 == 1) {
            relay.BroadcastMessage(note);
        } else {
            Vorn::StationUtils::BroadcastMessage(stationID, note);
        }
    }
    // The worker starts once a delivery has begun, or now if none did.
    started.CountDown();
    worker.join();
    mainSubscription.reset();

    // At rest: UnregisterFactory on the main thread destroys whatever of the
    // factory's is given up and unused (the queue is the driver's to run),
    // and then the factory has no station left.
    const std::size_t left = Vorn::StationRegistry::UnregisterFactory(&CreateRaceStation);
    if (left != 0 || sLiveRaceStations.load() != 0) {
        inHooks.mFault("UnregisterFactory at rest on the main thread left stations of its factory");
    }
}

void RunWorkerSubscription(std::mt19937_64& ioEngine, const ImmutableString& inStationID,
                           const WorkerSubscribe& inSubscribe,
                           const std::function<void(const std::string&)>& inFault)
{
    auto probe = std::make_shared<HandlerProbe>();
    const unsigned spins = static_cast<unsigned>(ioEngine() % 8);
    auto subscription = std::make_unique<Vorn::Subscription>(
        inSubscribe(inStationID, [probe, spins, inFault] { Heard(*probe, spins, inFault, {}); }));
    if (ioEngine() % 2 == 0) {
        // Moved about first: the registration goes with the object.
        std::vector<Vorn::Subscription> moved;
        moved.push_back(std::move(*subscription));
        *subscription = std::move(moved.back());
    }
    std::this_thread::yield();
    EndSubscription(subscription, static_cast<End>(ioEngine() % 4));
    CheckEndedOnWorker(*probe, inFault);
}

}  // namespace VornStress
