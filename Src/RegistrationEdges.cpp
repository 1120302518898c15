#include "RegistrationEdges.h"
#include "LockOrder.h"

#include <new>

namespace Vorn {
namespace RegistrationEdges {

namespace {

// Never destroyed: stations are destroyed as late as the exit-time handlers,
// which must still find the lock in place.
alignas(
    hesk::threads::RecursiveMutex) unsigned char sStorage[sizeof(hesk::threads::RecursiveMutex)];

}  // namespace

hesk::threads::RecursiveMutex& Lock() noexcept
{
    static hesk::threads::RecursiveMutex* const sLock =
        new (sStorage) hesk::threads::RecursiveMutex(hesk::threads::LockOrder::kRegistrationEdges);
    return *sLock;
}

}  // namespace RegistrationEdges
}  // namespace Vorn
