// Links the asio integration and nothing else: the libraries under it must be
// found by the integration itself. A worker's call reaches the main thread
// through the io_context, which it then stops.
#include <cstdio>
#include <thread>

#include <VornMessaging/MainThreadCalls.h>
#include <VornMessaging/Messaging.h>
#include <VornMessagingAsio/AsioMainThreadQueue.h>
#include <boost/asio/io_context.hpp>

int main()
{
    Vorn::Messaging::Initialize();
    boost::asio::io_context context;
    bool ran = false;
    {
        Vorn::AsioMainThreadQueue queue(context);
        std::thread worker([&] {
            Vorn::AsyncCallFromMainThread([&] {
                ran = true;
                context.stop();
            });
        });
        context.run();
        worker.join();
    }
    Vorn::Messaging::Terminate();
    std::printf("consumer-only-asio: %s\n", ran ? "ok" : "WRONG");
    return ran ? 0 : 1;
}
