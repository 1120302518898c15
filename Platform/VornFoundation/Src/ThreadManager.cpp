#include "VornFoundation/ThreadManager.h"

#include "hesk/threads/MainThread.h"

namespace Vorn {
namespace ThreadManager {

// hesk owns the main thread's identity, so both libraries always name the
// same thread.
bool CurrentThreadIsMainThread() noexcept
{
    return hesk::threads::CurrentThreadIsMainThread();
}

}  // namespace ThreadManager
}  // namespace Vorn
