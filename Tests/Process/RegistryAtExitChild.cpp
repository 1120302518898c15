// Runs the station registry to the end of the process and calls it once more
// after it has been destroyed.
//
// Standard error receives, in order: the line of the station that was still
// waiting in the deferred-disposal list at exit, then one "SERIOUS ERROR!"
// line for each registry call below that reaches the destroyed map. The exit
// status is 3 if one of those calls found anything.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "VornMessaging.h"

namespace {

using hesk::utility::ImmutableString;
namespace Registry = Vorn::StationRegistry;

class AnnouncingStation : public Vorn::Station {
public:
    using Vorn::Station::Station;
    ~AnnouncingStation() override { std::fputs("deferred station destroyed\n", stderr); }
};

Vorn::Station* CreateAnnouncingStation(const ImmutableString& inStationID)
{
    return new AnnouncingStation(inStationID);
}

// Registered before the first registry call, so it runs after the registry's
// own exit handlers.
void CallTheDestroyedRegistry()
{
    const ImmutableString late = ImmutableString::CreateStatic("child.late");
    bool foundSomething = false;
    foundSomething |= Registry::FindStation(Vorn::kStation_Idle) != nullptr;  // 1
    Registry::RegisterStation(late, nullptr);                                 // 2
    foundSomething |= Registry::FindStation(late) != nullptr;                 // 3
    foundSomething |= Registry::RetainStation(late) != nullptr;               // 4
    Registry::ReleaseStation(late);                                           // 5
    Registry::DisposeStation(late);                                           // 6
    Vorn::Station refused(late);
    Registry::RegisterStation(&refused);  // 7; not kept, so it stays ours
    Registry::RegisterUniqueStation();    // 8
    Registry::Terminate();                // 9
    // These two never reach the map and write nothing.
    Registry::RegisterStation(static_cast<Vorn::Station*>(nullptr));
    Registry::UniqueStationID();
    std::fflush(stderr);
    if (foundSomething) {
        _exit(3);
    }
}

}  // namespace

int main()
{
    std::atexit(&CallTheDestroyedRegistry);

    Vorn::Messaging::Initialize();
    const ImmutableString deferred = ImmutableString::CreateStatic("child.deferred");
    Registry::RegisterStation(deferred, &CreateAnnouncingStation);
    Registry::FindStation(deferred);
    // Off the main thread the station only goes to the deferred-disposal list;
    // no later main-thread disposal comes, so process exit destroys it.
    std::thread worker([&deferred] { Registry::DisposeStation(deferred); });
    worker.join();
    Vorn::Messaging::Terminate();
    return 0;
}
