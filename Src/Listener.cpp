#include "VornMessaging/Listener.h"

#include <algorithm>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "DeliveryFrames.h"
#include "RegistrationEdges.h"
#include "VornMessaging/Broadcaster.h"
#include "VornMessaging/ListenerRecord.h"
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
    // The removals are made under the edge lock, which no wait may hold; the
    // gates of those that have to wait are passed after it is released.
    boost::container::small_vector<boost::shared_ptr<hesk::threads::Gate>, 2> gates;
    unsigned duplicateWaits = 0;
    {
        hesk::threads::ScopedLock edges(RegistrationEdges::Lock(), "Listener::~Listener");
        const ListenerRecord self(this);
        for (Broadcaster* broadcaster : mBroadcasters) {
            if (broadcaster != nullptr) {
                bool report = false;
                boost::shared_ptr<hesk::threads::Gate> gate =
                    broadcaster->DetachListenerRecord(self, false, report);
                if (report) {
                    ++duplicateWaits;
                    gate = broadcaster->DetachListenerRecord(self, true, report);
                }
                if (gate) {
                    gates.push_back(std::move(gate));
                }
            }
        }
        mBroadcasters.clear();
    }
    // Reported as each broadcaster's removal reports it, with the lock released.
    for (; duplicateWaits != 0; --duplicateWaits) {
        Broadcaster::ReportDuplicateWait();
    }
    for (const auto& gate : gates) {
        gate->PassThrough(-1);
    }
    // Now no broadcaster holds this listener, so no delivery to it begins. One
    // still in progress may be through a broadcaster that it has left since:
    // on this thread's own stack the broadcasts forget it; elsewhere (a worker
    // destroying it while the main thread delivers) this waits for them.
    WaitForDeliveries(DeliveryFrames::Forget(this));
}

void Listener::WaitForDeliveries(std::uint32_t inOwn) const
{
    if (mDeliveries.load(std::memory_order_acquire) <= inOwn) {
        return;
    }
    // Rare, and the delivery waited for is usually short: a few yields, then
    // short sleeps. The sleep is a closed gate that nobody opens, so that a
    // test sees this thread wait the way it sees a removal wait.
    constexpr int kYields = 64;
    for (int i = 0; i < kYields; ++i) {
        std::this_thread::yield();
        if (mDeliveries.load(std::memory_order_acquire) <= inOwn) {
            return;
        }
    }
    hesk::threads::Gate pause(false);
    while (mDeliveries.load(std::memory_order_acquire) > inOwn) {
        pause.PassThrough(1);
    }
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
