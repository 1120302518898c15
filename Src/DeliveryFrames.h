// DeliveryFrames.h: the raw-pointer listeners that the calling thread's
// broadcasts are delivering to, innermost first.
//
// Only the main thread delivers, so only its chain is ever filled. A listener
// destroyed on that thread during a delivery to it (by itself, by a listener
// of a nested broadcast, by the library) takes itself out of the chain, so the
// broadcasts that deliver to it never touch it again.
#pragma once

#include <cstdint>

namespace Vorn {

class Broadcaster;
class Listener;
class Message;

namespace DeliveryFrames {

struct Frame {
    Listener* mListener;  // delivered to now, or null
    Frame* mOuter;
    // What the broadcast delivers, and where; set once per broadcast, for
    // whoever needs to name a delivery (a failure report, say).
    const Message* mMessage;
    const Broadcaster* mBroadcaster;
    // Retired stations wait for this delivery to end (see DeferToDeliveryEnd).
    bool mStationsWait;
};

// Puts a frame on the calling thread's chain for the length of a scope.
class Scope {
public:
    Scope(const Message& inMessage, const Broadcaster& inBroadcaster) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    Frame mFrame;

private:
    Frame*& mHead;
};

// The innermost frame of the calling thread's chain; null when it delivers
// nothing.
const Frame* Innermost() noexcept;

// Clears inListener from every frame of the calling thread's chain; returns
// how many frames held it.
std::uint32_t Forget(const Listener* inListener) noexcept;

// True if a delivery of the calling thread's chain is delivering to
// inListener now.
bool Holds(const Listener* inListener) noexcept;

// Asks the broadcast that delivers to inListener (the innermost one that does;
// with a null inListener or none, the innermost delivery) to have the retired
// stations looked at again when that delivery ends. False when the calling
// thread delivers nothing.
bool DeferToDeliveryEnd(const Listener* inListener) noexcept;

}  // namespace DeliveryFrames
}  // namespace Vorn
