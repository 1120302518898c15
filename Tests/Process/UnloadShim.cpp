// A plug-in that a host loads with dlopen: it links VornMessaging and offers
// the host a few plain C entry points, so the host needs no C++ symbols of the
// library and loads and unloads it only through this module.
#include <thread>

#include "VornMessaging.h"

namespace {

class UnloadMessage : public Vorn::MessageImpl<UnloadMessage> {
public:
    explicit UnloadMessage(int inValue) : mValue(inValue) {}
    int mValue;
};

// Counts what it hears; attached only while VornUnloadFlushToAListener runs.
class CountingListener : public Vorn::Listener {
public:
    void ListenToMessage(const Vorn::Message&) override { ++mHeard; }
    int mHeard = 0;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void VornUnloadStart()
{
    Vorn::Messaging::Initialize();
}

// Posts inCount messages and as many calls from a worker thread; nothing runs
// them until the library stops.
__attribute__((visibility("default"))) void VornUnloadPostFromWorker(int inCount)
{
    std::thread worker([inCount] {
        for (int i = 0; i < inCount; ++i) {
            // kStation_Repeat is registered but never created: the queued copies
            // are all that this leaves behind.
            Vorn::StationUtils::PostMessageToUIThread(Vorn::kStation_Repeat, UnloadMessage(i),
                                                      false);
            Vorn::AsyncCallFromMainThread([i] { static_cast<void>(i); });
        }
    });
    worker.join();
}

// Posts inCount messages and as many calls from the calling thread, a thread
// of the host that outlives the library.
__attribute__((visibility("default"))) void VornUnloadPostOnThisThread(int inCount)
{
    for (int i = 0; i < inCount; ++i) {
        Vorn::StationUtils::PostMessageToUIThread(Vorn::kStation_Repeat, UnloadMessage(i), false);
        Vorn::AsyncCallFromMainThread([i] { static_cast<void>(i); });
    }
}

// Runs the queue on the main thread while a listener is attached to the
// station that the posts go to, so that messages are delivered (each in a
// guarded call); returns how many the listener heard.
__attribute__((visibility("default"))) int VornUnloadFlushToAListener()
{
    CountingListener listener;
    Vorn::StationUtils::AddListener(Vorn::kStation_Repeat, &listener);
    Vorn::StationUtils::FlushPostedMessagesOnUIThread();
    Vorn::StationUtils::RemoveListener(Vorn::kStation_Repeat, &listener);
    return listener.mHeard;
}

__attribute__((visibility("default"))) void VornUnloadStop()
{
    Vorn::Messaging::Terminate();
}

}  // extern "C"
