#include "VornMessaging/Listener.h"

#include <algorithm>

#include "VornMessaging/Broadcaster.h"

namespace Vorn {

Listener::Listener() : mListening(true) {}

Listener::Listener(const Listener& inOther) : mListening(inOther.IsListening()) {}

Listener& Listener::operator=(const Listener& inOther)
{
    mListening.store(inOther.IsListening(), std::memory_order_relaxed);
    return *this;
}

Listener::~Listener()
{
    // false: the broadcaster must not edit mBroadcasters while it is walked.
    for (Broadcaster* broadcaster : mBroadcasters) {
        if (broadcaster != nullptr) {
            broadcaster->RemoveListener(this, false);
        }
    }
    mBroadcasters.clear();
}

void Listener::DispatchMessage(const Message& inMessage)
{
    ListenToMessage(inMessage);
}

bool Listener::HasBroadcaster(Broadcaster* inBroadcaster)
{
    return std::find(mBroadcasters.begin(), mBroadcasters.end(), inBroadcaster) !=
           mBroadcasters.end();
}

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
