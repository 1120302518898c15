// The main thread's queue run by a real Qt event loop (QtCore only).
#include <memory>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <gtest/gtest.h>

#include "Integrations/Support/MainThreadQueueTests.h"
#include "VornMessaging.h"
#include "VornMessagingQt/QtMainThreadQueue.h"

namespace VornTest {
namespace {

// Only a loop that was never woken waits this long.
constexpr int kWatchdogMilliSeconds = 60000;

// An application of the test's own. A turn is one pass of processEvents,
// which may go on to the calls after one that threw.
class QtLoop {
public:
    static constexpr const char* kName = "CoreApplication";
    static constexpr bool kThrowEndsTheTurn = false;

    QtLoop()
    {
        static int sArgc = 1;
        static char sName[] = "QtIntegrationTests";
        static char* sArgv[] = {sName, nullptr};
        mApplication = std::make_unique<QCoreApplication>(sArgc, sArgv);
    }

    Vorn::QtMainThreadQueue MakeQueue() { return Vorn::QtMainThreadQueue(); }

    bool Run()
    {
        bool timedOut = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&timedOut] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        watchdog.start(kWatchdogMilliSeconds);
        QCoreApplication::exec();
        return !timedOut;
    }
    void Quit() { QCoreApplication::exit(0); }
    void Turn() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

private:
    std::unique_ptr<QCoreApplication> mApplication;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Qt, MainThreadQueue, QtLoop, LoopName);

}  // namespace
}  // namespace VornTest
