#include "hesk/threads/MainThread.h"

#include <atomic>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "MainThreadEventLoopAdaptor.h"
#include "hesk/config/ModuleTeardown.h"

namespace hesk {
namespace threads {

namespace {
std::atomic<std::thread::id> sMainThread{std::thread::id()};
}

boost::shared_ptr<AsyncEventLoopAdaptor> RegisterCurrentThreadAsMainThread()
{
    // The program runs: from now on the process's exit is told from unloading.
    config::WatchForProcessExit();
    sMainThread.store(std::this_thread::get_id(), std::memory_order_release);
    // A new-expression of its own, which honours the adaptor's cache-line
    // alignment.
    return boost::shared_ptr<AsyncEventLoopAdaptor>(new MainThreadEventLoopAdaptor);
}

bool CurrentThreadIsMainThread() noexcept
{
    return sMainThread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

}  // namespace threads
}  // namespace hesk
