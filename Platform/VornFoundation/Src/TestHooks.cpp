#include "VornFoundation/TestHooks.h"

#include <mutex>
#include <new>

#include "Hooks.h"

namespace Vorn {
namespace Internal {

std::atomic<unsigned> gFailingAllocations{0};
std::atomic<bool> gHasDisposeObserver{false};
std::atomic<bool> gClockIsSet{false};
std::atomic<double> gClockValue{0.0};
std::atomic<double> gClockStep{0.0};

namespace {
std::mutex& ObserverMutex()
{
    // Constant-initialised and trivially destructible: usable until the end.
    static std::mutex sMutex;
    return sMutex;
}
Testing::DisposeObserver& Observer()
{
    // Never destroyed (a report may come while the process exits), and not
    // on the heap, so that an unload of the library leaves nothing behind.
    alignas(
        Testing::DisposeObserver) static unsigned char sStorage[sizeof(Testing::DisposeObserver)];
    static Testing::DisposeObserver* sObserver = new (sStorage) Testing::DisposeObserver;
    return *sObserver;
}
}  // namespace

void CallDisposeObserver(void* inBlock, unsigned inSize)
{
    Testing::DisposeObserver observer;
    {
        std::lock_guard<std::mutex> lock(ObserverMutex());
        observer = Observer();
    }
    if (observer) {
        observer(inBlock, inSize);
    }
}

}  // namespace Internal

namespace Testing {

void FailNextAllocations(unsigned inCount)
{
    Internal::gFailingAllocations.store(inCount);
}

void SetDisposeObserver(DisposeObserver inObserver)
{
    std::lock_guard<std::mutex> lock(Internal::ObserverMutex());
    Internal::gHasDisposeObserver.store(static_cast<bool>(inObserver));
    Internal::Observer() = std::move(inObserver);
}

void SetClock(double inMilliSeconds)
{
    Internal::gClockValue.store(inMilliSeconds);
    Internal::gClockIsSet.store(true);
}

void SetClockStep(double inMilliSeconds)
{
    Internal::gClockStep.store(inMilliSeconds);
}

void UseRealClock()
{
    Internal::gClockIsSet.store(false);
    Internal::gClockStep.store(0.0);
}

}  // namespace Testing
}  // namespace Vorn
