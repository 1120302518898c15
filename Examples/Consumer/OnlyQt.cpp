// Links the Qt integration (and Qt) and nothing else: the libraries under it
// must be found by the integration itself. A worker's call reaches the main
// thread through the Qt event loop, and quits it.
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <VornMessaging/MainThreadCalls.h>
#include <VornMessaging/Messaging.h>
#include <VornMessagingQt/QtMainThreadQueue.h>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    Vorn::Messaging::Initialize();
    bool ran = false;
    {
        Vorn::QtMainThreadQueue queue;
        std::thread worker([&] {
            Vorn::AsyncCallFromMainThread([&] {
                ran = true;
                QCoreApplication::quit();
            });
        });
        QCoreApplication::exec();
        worker.join();
    }
    Vorn::Messaging::Terminate();
    std::printf("consumer-only-qt: %s\n", ran ? "ok" : "WRONG");
    return ran ? 0 : 1;
}
