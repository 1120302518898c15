#include "VornMessaging/StationUtils.h"

#include <utility>

#include <boost/shared_ptr.hpp>

#include "ContractReport.h"
#include "DiagnosticsEvents.h"
#include "StationLifetime.h"
#include "VornMessaging/Listener.h"
#include "VornMessaging/Station.h"
#include "VornMessaging/StationRegistry.h"

namespace Vorn {
namespace StationUtils {

namespace {

const char kSourcePath[] = "..\\..\\Src\\StationUtils";

// Keeps one station claimed in the registry, and in use, for the length of
// one action: a disposal asked for meanwhile is only marked pending and takes
// effect at the end of the action, and not even a Terminate destroys the
// station before then. Most actions hold the station (one registry section
// at the start, none at the end unless a disposal became pending); the
// release goes to the station's own identifier. An action (inAction, with
// the message it carries, if any) that finds no station is dropped, and
// counted; a question (null inAction) is not.
class ScopedStationRetain {
public:
    ScopedStationRetain(const ImmutableString& inStationID, const char* inAction,
                        const Message* inMessage = nullptr)
        : ScopedStationRetain(StationRegistry::Internal::HoldForUse(inStationID))
    {
        if (mStation == nullptr && inAction != nullptr) {
            Diagnostics::Internal::StationNotRegistered(inStationID, inAction, inMessage);
        }
    }
    ~ScopedStationRetain()
    {
        if (mStation == nullptr) {
            return;
        }
        if (mRetained) {
            StationRegistry::Internal::ReleaseForUse(
                Internal::StationLifetime::StationID(*mStation), mStation);
            return;
        }
        // Nothing may touch the station once its hold is given back.
        bool last = false;
        if (!Internal::StationLifetime::TryEndHold(*mStation, last)) {
            StationRegistry::Internal::EndHeldUse(*mStation);
        } else if (last) {
            StationRegistry::Internal::HeldStationReleased();
        }
    }
    ScopedStationRetain(const ScopedStationRetain&) = delete;
    ScopedStationRetain& operator=(const ScopedStationRetain&) = delete;

    Station* Get() const { return mStation; }

private:
    explicit ScopedStationRetain(const StationRegistry::Internal::StationHold& inHold)
        : mStation(inHold.mStation), mRetained(inHold.mRetained)
    {
    }

    Station* mStation;
    bool mRetained;
};

// A removal by identifier reaches every station registered under it that
// may still deliver to the listener: the one registered now (made if need
// be, and held as any action holds it) and those that the registry has given
// up but not destroyed yet, each kept from destruction while it is used here.
// Each removal waits, on a thread other than the main thread, for the
// deliveries through its station in progress, so the listener is free once
// this returns.
template <class Remove>
void RemoveFromStationsOf(const ImmutableString& inStationID, const Remove& inRemove)
{
    {
        ScopedStationRetain station(inStationID, "RemoveListener");
        if (station.Get() != nullptr) {
            inRemove(*station.Get());
        }
    }
    struct RetiredUses {
        StationRegistry::Internal::RetiredInUse mStations;
        ~RetiredUses() { StationRegistry::Internal::EndRetiredUses(mStations); }
    } retired;
    StationRegistry::Internal::UseRetired(inStationID, retired.mStations);
    for (Station* station : retired.mStations) {
        inRemove(*station);
    }
}

}  // namespace

void AddListener(const ImmutableString& inStationID, const boost::weak_ptr<Listener>& inListener)
{
    ScopedStationRetain station(inStationID, "AddListener");
    if (station.Get() != nullptr) {
        station.Get()->AddListener(inListener);
    }
}

void AddListener(const ImmutableString& inStationID, Listener* inListener)
{
    ScopedStationRetain station(inStationID, "AddListener");
    if (station.Get() != nullptr) {
        station.Get()->AddListener(inListener);
    }
}

void AddListener(const ImmutableString& inStationID,
                 InterfaceRef<ISafeListener, ISafeListener> inListener)
{
    ScopedStationRetain station(inStationID, "AddListener");
    if (station.Get() != nullptr) {
        station.Get()->AddListener(std::move(inListener));
    }
}

void RemoveListener(const ImmutableString& inStationID, const boost::weak_ptr<Listener>& inListener)
{
    if (inListener.lock() == nullptr) {
        Contract::Report("inListener.lock() != NULL", "Vorn::StationUtils::RemoveListener",
                         kSourcePath, __LINE__);
    }
    RemoveFromStationsOf(
        inStationID, [&inListener](Station& ioStation) { ioStation.RemoveListener(inListener); });
}

void RemoveListener(const ImmutableString& inStationID, Listener* inListener)
{
    if (inListener == nullptr) {
        Contract::Report("inListener != NULL", "Vorn::StationUtils::RemoveListener", kSourcePath,
                         __LINE__);
    }
    RemoveFromStationsOf(inStationID, [inListener](Station& ioStation) {
        ioStation.RemoveListener(inListener, true);
    });
}

void RemoveListener(const ImmutableString& inStationID,
                    InterfaceRef<ISafeListener, ISafeListener> inListener)
{
    if (inListener == nullptr) {
        Contract::Report("inListener != NULL", "Vorn::StationUtils::RemoveListener", kSourcePath,
                         __LINE__);
    }
    RemoveFromStationsOf(
        inStationID, [&inListener](Station& ioStation) { ioStation.RemoveListener(inListener); });
}

void BroadcastMessage(const ImmutableString& inStationID, const Message& inMessage)
{
    ScopedStationRetain station(inStationID, "BroadcastMessage", &inMessage);
    if (station.Get() != nullptr) {
        station.Get()->BroadcastMessage(inMessage);
    }
}

bool HasListeners(const ImmutableString& inStationID)
{
    ScopedStationRetain station(inStationID, nullptr);
    return station.Get() != nullptr && station.Get()->HasListeners();
}

void StartBroadcasting(const ImmutableString& inStationID)
{
    ScopedStationRetain station(inStationID, "StartBroadcasting");
    if (station.Get() != nullptr) {
        station.Get()->StartBroadcasting();
    }
}

void StopBroadcasting(const ImmutableString& inStationID)
{
    ScopedStationRetain station(inStationID, "StopBroadcasting");
    if (station.Get() != nullptr) {
        station.Get()->StopBroadcasting();
    }
}

void RetainStation(const ImmutableString& inStationID)
{
    StationRegistry::RetainStation(inStationID);
}

void ReleaseStation(const ImmutableString& inStationID)
{
    StationRegistry::ReleaseStation(inStationID);
}

void SwitchStation(const ImmutableString& inFromStationID, const ImmutableString& inToStationID,
                   Listener* inListener)
{
    if (inFromStationID.empty()) {
        Contract::Report("!inFromStationID.empty()", "Vorn::StationUtils::SwitchStation",
                         kSourcePath, __LINE__);
    }
    if (inToStationID.empty()) {
        Contract::Report("!inToStationID.empty()", "Vorn::StationUtils::SwitchStation", kSourcePath,
                         __LINE__);
    }
    if (inListener == nullptr) {
        Contract::Report("inListener != NULL", "Vorn::StationUtils::SwitchStation", kSourcePath,
                         __LINE__);
        return;
    }
    // Each half retains its own station; the two are not compared, so a switch
    // onto the same station makes the listener its newest one.
    RemoveListener(inFromStationID, inListener);
    AddListener(inToStationID, inListener);
}

}  // namespace StationUtils
}  // namespace Vorn
