// A module that a host loads with dlopen and unloads with dlclose: it
// registers a station factory whose stations are of its own class, creates
// stations, listens, relays through a station of the library, disposes of a
// station from a worker and posts messages and calls from a worker. Its undo
// entry point does what a module must before it is unloaded.
#include <memory>
#include <thread>

#include "VornMessaging.h"

namespace {

using hesk::utility::ImmutableString;
namespace Registry = Vorn::StationRegistry;
namespace Utils = Vorn::StationUtils;

class ModuleMessage : public Vorn::MessageImpl<ModuleMessage> {
public:
    explicit ModuleMessage(int inValue) : mValue(inValue) {}
    int mValue;
};

// Its code (the virtual table included) goes with the module.
class ModuleStation : public Vorn::Station {
public:
    using Vorn::Station::Station;
    void BroadcastMessage(const Vorn::Message& inMessage) override
    {
        Vorn::Station::BroadcastMessage(inMessage);
    }
};

Vorn::Station* CreateModuleStation(const ImmutableString& inStationID)
{
    return new ModuleStation(inStationID);
}

class ModuleListener : public Vorn::Listener {
public:
    void ListenToMessage(const Vorn::Message&) override {}
};

std::unique_ptr<ModuleListener> sListener;

// Made from copied text: an identifier made with CreateStatic would keep
// pointing into the module's literals.
ImmutableString Identifier(const char* inText)
{
    return ImmutableString::CreateDynamic(inText);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void VornModuleStart()
{
    const ImmutableString station = Identifier("module.station");
    const ImmutableString lazy = Identifier("module.lazy");
    const ImmutableString deferred = Identifier("module.deferred");
    Registry::RegisterStation(station, &CreateModuleStation);
    Registry::RegisterStation(lazy, &CreateModuleStation);  // never created here
    Registry::RegisterStation(deferred, &CreateModuleStation);
    Registry::FindStation(deferred);
    sListener.reset(new ModuleListener);
    Utils::AddListener(station, sListener.get());
    Utils::AddListener(Vorn::kStation_StatusBar, sListener.get());
    // A station of the library relays to one of the module.
    Utils::AddListener(Vorn::kStation_StatusBar, Registry::FindStation(station));
    std::thread worker([station, deferred] {
        Registry::DisposeStation(deferred);
        for (int i = 0; i < 8; ++i) {
            Utils::PostMessageToUIThread(station, ModuleMessage(i), false);
            Utils::PostMessageToUIThread(Vorn::kStation_StatusBar, ModuleMessage(i), false);
            Vorn::AsyncCallFromMainThread([i] { static_cast<void>(i); });
        }
    });
    worker.join();
}

// On the main thread, outside any delivery. Returns how many of the module's
// stations outlived the undo: 0 when it may be unloaded.
__attribute__((visibility("default"))) int VornModuleUndo()
{
    sListener.reset();
    const std::size_t survivors = Registry::UnregisterFactory(&CreateModuleStation);
    Utils::FlushPostedMessagesOnUIThread();
    return static_cast<int>(survivors);
}

}  // extern "C"
