// Links the GLib integration and nothing else: the libraries under it must be
// found by the integration itself. A worker's call reaches the main thread
// through the default GLib main context, and quits its loop.
#include <cstdio>
#include <thread>

#include <VornMessaging/MainThreadCalls.h>
#include <VornMessaging/Messaging.h>
#include <VornMessagingGLib/GLibMainThreadQueue.h>

int main()
{
    Vorn::Messaging::Initialize();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool ran = false;
    {
        Vorn::GLibMainThreadQueue queue(nullptr);
        std::thread worker([&] {
            Vorn::AsyncCallFromMainThread([&] {
                ran = true;
                g_main_loop_quit(loop);
            });
        });
        g_main_loop_run(loop);
        worker.join();
    }
    g_main_loop_unref(loop);
    Vorn::Messaging::Terminate();
    std::printf("consumer-only-glib: %s\n", ran ? "ok" : "WRONG");
    return ran ? 0 : 1;
}
