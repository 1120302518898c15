#include "VornMessaging/Listener.h"

#include <algorithm>
#include <thread>

#include "DeliveryFrames.h"
#include "RegistrationEdges.h"
#include "VornMessaging/Broadcaster.h"
#include "hesk/threads/Gate.h"

namespace Vorn {

Listener::Listener() : mListening(true), mDeliveries(0) {}

Listener::Listener(const Listener& inOther) : mListening(inOther.IsListening()), mDeliveries(0) {}

Listener& Listener::operator=(const Listener& inOther)
{
    mListening.store(inOther.IsListening(), std::memory_order_relaxed);
    return *this;
}

Listener::~Listener()
{
    Broadcaster::LeaveEveryBroadcaster(*this, "Listener::~Listener");
    // Now no broadcaster holds this listener, so no delivery to it begins. One
    // still in progress may be through a broadcaster that it has left since:
    // on this thread's own stack the broadcasts forget it; elsewhere (a worker
    // destroying it while the main thread delivers) this waits for them.
    WaitForDeliveries(DeliveryFrames::Forget(this));
}

namespace {

// Rare, and the delivery waited for is usually short: a few yields, then
// short sleeps. The sleep is a closed gate that nobody opens, so that a test
// sees this thread wait the way it sees a removal wait.
template <typename Ended>
void WaitUntil(const Ended& inEnded)
{
    if (inEnded()) {
        return;
    }
    constexpr int kYields = 64;
    for (int i = 0; i < kYields; ++i) {
        std::this_thread::yield();
        if (inEnded()) {
            return;
        }
    }
    hesk::threads::Gate pause(false);
    while (!inEnded()) {
        pause.PassThrough(1);
    }
}

}  // namespace

void Listener::WaitForDeliveries(std::uint32_t inOwn) const
{
    WaitUntil([this, inOwn] {
        return (mDeliveries.load(std::memory_order_acquire) & kDeliveryCountMask) <= inOwn;
    });
}

void Listener::WaitForEarlierDeliveries() const
{
    // A return of the count to 0 after this read ends the wait, even one that
    // a later delivery has already left again.
    const std::uint64_t start = mDeliveries.load(std::memory_order_acquire);
    WaitUntil([this, start] {
        const std::uint64_t now = mDeliveries.load(std::memory_order_acquire);
        return (now & kDeliveryCountMask) == 0 || (now >> 32) != (start >> 32);
    });
}

void Listener::DispatchMessage(const Message& inMessage)
{
    ListenToMessage(inMessage);
}

bool Listener::HasBroadcaster(Broadcaster* inBroadcaster)
{
    hesk::threads::ScopedLock edges(RegistrationEdges::Lock(), "Listener::HasBroadcaster");
    return std::find(mBroadcasters.begin(), mBroadcasters.end(), inBroadcaster) !=
           mBroadcasters.end();
}

// Broadcaster calls these with the edge lock held.
void Listener::AddBroadcaster(Broadcaster* inBroadcaster)
{
    mBroadcasters.push_back(inBroadcaster);
}

void Listener::RemoveBroadcaster(Broadcaster* inBroadcaster)
{
    mBroadcasters.erase(std::remove(mBroadcasters.begin(), mBroadcasters.end(), inBroadcaster),
                        mBroadcasters.end());
}

}  // namespace Vorn
