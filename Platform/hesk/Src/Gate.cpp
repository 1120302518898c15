/*
 * Threads wait here until mOpen, guarded by mMutex, is true; it stays true, letting everyone
 * through, until Close resets it.
 */
#include "hesk/threads/Gate.h"

#include <chrono>

#include "Hooks.h"
#include "hesk/utility/SmallBlockAllocator.h"

namespace hesk {
namespace threads {

Gate::Gate(bool inOpen) : mOpen(inOpen) {}

Gate::~Gate() = default;

void Gate::Open()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
    }
    mOpened.notify_all();
}

// A waiter that Open woke but that has not yet retaken the mutex finds mOpen false again and keeps
// waiting.
void Gate::Close()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = false;
}

bool Gate::PassThrough(int inTimeoutMilliseconds)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mOpen) {
        return true;
    }
    // Called with mMutex held, so a hook must not open or close this gate itself.
    if (testing::GateWaitHook hook = internal::gGateWaitHook.load(std::memory_order_relaxed)) {
        hook(this);
    }
    if (inTimeoutMilliseconds < 0) {
        mOpened.wait(lock, [this] { return mOpen; });
        return true;
    }
    // False only if the gate is still closed at the timeout.
    return mOpened.wait_for(lock, std::chrono::milliseconds(inTimeoutMilliseconds),
                            [this] { return mOpen; });
}

void* Gate::operator new(std::size_t inSize)
{
    return utility::SmallBlockAllocator::Allocate(static_cast<unsigned>(inSize));
}

void Gate::operator delete(void* inBlock, std::size_t inSize) noexcept
{
    utility::SmallBlockAllocator::Dispose(inBlock, static_cast<unsigned>(inSize));
}

}  // namespace threads
}  // namespace hesk
