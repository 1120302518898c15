// VornFoundation/ThreadManager.h: which thread is the main thread.
#pragma once

#include "VornFoundation/Export.h"

namespace Vorn {
namespace ThreadManager {

// True exactly on the thread that hesk::threads::RegisterCurrentThreadAsMainThread
// made the main thread. Threads: any thread.
VORN_FOUNDATION_API bool CurrentThreadIsMainThread() noexcept;

}  // namespace ThreadManager
}  // namespace Vorn
