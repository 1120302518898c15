#include "hesk/threads/RecursiveMutex.h"

#include "Hooks.h"

namespace hesk {
namespace threads {

RecursiveMutex::RecursiveMutex() = default;
RecursiveMutex::~RecursiveMutex() = default;

void RecursiveMutex::Lock(const char* inLabel)
{
    if (testing::LockHook hook = internal::gLockHook.load(std::memory_order_relaxed)) {
        hook(this, inLabel);
    }
    mMutex.lock();
}

void RecursiveMutex::Unlock()
{
    mMutex.unlock();
}

} // namespace threads
} // namespace hesk
