// Ends the process while another thread is inside the station registry or
// inside an action on a station, and checks that the registry's exit handlers
// neither wait for that thread nor free what it uses.
//
//   held-lock  a worker's factory holds the registry lock for ever
//   in-use     a worker's action on a station goes on for ever while the
//              main thread stops the library, which gives the station up
//   deferred   a station disposed of on a worker while the library is
//              stopped waits for the main thread, and exit destroys it
//
// Standard error receives "station destroyed" for each destroyed station; the
// exit status is 0 unless something went wrong, and a handler that waits
// keeps the process from ending at all.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "VornMessaging.h"
#include "hesk/TestHooks.h"

namespace {

using hesk::utility::ImmutableString;
namespace Registry = Vorn::StationRegistry;

class AnnouncingStation : public Vorn::Station {
public:
    using Vorn::Station::Station;
    ~AnnouncingStation() override { std::fputs("station destroyed\n", stderr); }
};

Vorn::Station* CreateAnnouncingStation(const ImmutableString& inStationID)
{
    return new AnnouncingStation(inStationID);
}

// The worker tells the main thread through a pipe that it has arrived, then
// never comes back. Nothing here has a destructor that exit would run while
// the worker still uses it.
int sArrived[2];

[[noreturn]] void ArriveAndStay()
{
    const char byte = 1;
    if (write(sArrived[1], &byte, 1) != 1) {
        _exit(4);
    }
    for (;;) {
        pause();
    }
}

void WaitForTheWorker()
{
    char byte = 0;
    if (read(sArrived[0], &byte, 1) != 1) {
        _exit(5);
    }
}

Vorn::Station* CreateStationNever(const ImmutableString&)
{
    ArriveAndStay();
}

std::atomic<bool> sStayInTheAction{false};

void StayInTheAction(const void*, const char* inLabel)
{
    if (sStayInTheAction.load() && inLabel != nullptr &&
        std::strcmp(inLabel, "Broadcaster::AddListener") == 0) {
        ArriveAndStay();
    }
}

class QuietListener : public Vorn::Listener {
public:
    void ListenToMessage(const Vorn::Message&) override {}
};

}  // namespace

int main(int inArgumentCount, char** inArguments)
{
    const std::string mode = inArgumentCount == 2 ? inArguments[1] : "";
    if (pipe(sArrived) != 0) {
        return 6;
    }
    const ImmutableString stationID = ImmutableString::CreateDynamic("child.station");
    if (mode == "held-lock") {
        Vorn::Messaging::Initialize();
        Registry::RegisterStation(stationID, &CreateStationNever);
        std::thread([stationID] { Registry::FindStation(stationID); }).detach();
        WaitForTheWorker();
        return 0;
    }
    if (mode == "in-use") {
        Vorn::Messaging::Initialize();
        Registry::RegisterStation(stationID, &CreateAnnouncingStation);
        Registry::FindStation(stationID);
        static QuietListener sListener;
        hesk::testing::SetLockHook(&StayInTheAction);
        std::thread([stationID] {
            sStayInTheAction.store(true);
            Vorn::StationUtils::AddListener(stationID, &sListener);
        }).detach();
        WaitForTheWorker();
        sStayInTheAction.store(false);
        hesk::testing::SetLockHook(nullptr);
        Vorn::Messaging::Terminate();
        return Registry::FindStation(stationID) == nullptr ? 0 : 3;
    }
    if (mode == "deferred") {
        Vorn::Messaging::Initialize();
        Vorn::Messaging::Terminate();
        Registry::RegisterStation(stationID, &CreateAnnouncingStation);
        Registry::FindStation(stationID);
        std::thread worker([stationID] { Registry::DisposeStation(stationID); });
        worker.join();
        return Registry::FindStation(stationID) == nullptr ? 0 : 3;
    }
    std::fputs("usage: StationExitChild held-lock|in-use|deferred\n", stderr);
    return 64;
}
