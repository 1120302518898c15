// A host that loads StationModule, lets it work, has it undo what it did and
// unloads it, then takes every road of the library that used to reach the
// module's code afterwards: a lookup of its identifiers (its factory), a
// broadcast on the station that relayed to it, the queue (its posts), a
// disposal and the final Terminate (its stations' destructors). Exit status 0
// when the module was really unloaded and nothing crashed; whatever goes wrong
// is written to standard error.
#include <dlfcn.h>

#include <cstdio>

#include "VornMessaging.h"

namespace {

using hesk::utility::ImmutableString;
namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;

using Start = void (*)();
using Undo = int (*)();

class HostMessage : public Vorn::MessageImpl<HostMessage> {};

}  // namespace

int main()
{
    Vorn::Messaging::Initialize();
    void* module = dlopen(VORN_STATION_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 1;
    }
    const auto start = reinterpret_cast<Start>(dlsym(module, "VornModuleStart"));
    const auto undo = reinterpret_cast<Undo>(dlsym(module, "VornModuleUndo"));
    if (start == nullptr || undo == nullptr) {
        std::fprintf(stderr, "an entry point is missing\n");
        return 1;
    }
    start();
    const int survivors = undo();
    if (survivors != 0) {
        std::fprintf(stderr, "%d of the module's stations outlived its undo\n", survivors);
        return 1;
    }
    if (dlclose(module) != 0) {
        std::fprintf(stderr, "dlclose failed: %s\n", dlerror());
        return 1;
    }
    void* still = dlopen(VORN_STATION_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (still != nullptr) {
        std::fprintf(stderr, "the module stayed loaded after dlclose\n");
        dlclose(still);
        return 1;
    }

    const char* const kIdentifiers[] = {"module.station", "module.lazy", "module.deferred"};
    for (const char* text : kIdentifiers) {
        if (Registry::FindStation(ImmutableString::CreateDynamic(text)) != nullptr) {
            std::fprintf(stderr, "%s is still registered\n", text);
            return 1;
        }
    }
    Utils::BroadcastMessage(Vorn::kStation_StatusBar, HostMessage());
    Utils::FlushPostedMessagesOnUIThread();
    Registry::DisposeStation(ImmutableString::CreateDynamic("module.station"));
    Registry::DisposeStation(Registry::RegisterUniqueStation());
    Vorn::Messaging::Terminate();
    return 0;
}
