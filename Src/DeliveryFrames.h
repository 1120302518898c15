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

class Listener;

namespace DeliveryFrames {

struct Frame {
    Listener* mListener;  // delivered to now, or null
    Frame* mOuter;
};

// Puts a frame on the calling thread's chain for the length of a scope.
class Scope {
public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    Frame mFrame;

private:
    Frame*& mHead;
};

// Clears inListener from every frame of the calling thread's chain; returns
// how many frames held it.
std::uint32_t Forget(const Listener* inListener) noexcept;

}  // namespace DeliveryFrames
}  // namespace Vorn
