/*
 * Keeps a per-thread stack of delivery frames, so no lock is needed. Scope links its own frame in
 * at tHead and out again, and the searches walk from there outwards through mOuter.
 */
#include "DeliveryFrames.h"

#include "StationLifetime.h"

namespace Vorn {
namespace DeliveryFrames {

namespace {

thread_local Frame* tHead = nullptr;

}  // namespace

// mHead binds to the constructing thread's tHead, so a Scope must end on that thread, in reverse
// order of construction.
Scope::Scope(const Message& inMessage, const Broadcaster& inBroadcaster) noexcept
    : mFrame{nullptr, tHead, &inMessage, &inBroadcaster, false}, mHead(tHead)
{
    mHead = &mFrame;
}

Scope::~Scope()
{
    mHead = mFrame.mOuter;
    if (mFrame.mStationsWait) {
        // Left by a failure that passed through the broadcast: the delivery
        // around this one, or the queue, takes the request over.
        if (mHead != nullptr) {
            mHead->mStationsWait = true;
        } else {
            StationRegistry::Internal::RetiredStationsOutlivedDeliveries();
        }
    }
}

const Frame* Innermost() noexcept
{
    return tHead;
}

std::uint32_t Forget(const Listener* inListener) noexcept
{
    std::uint32_t forgotten = 0;
    // Goes on after a match, as nested broadcasts may deliver to the same listener and each frame
    // must lose it.
    for (Frame* frame = tHead; frame != nullptr; frame = frame->mOuter) {
        if (frame->mListener == inListener) {
            frame->mListener = nullptr;
            ++forgotten;
        }
    }
    return forgotten;
}

bool Holds(const Listener* inListener) noexcept
{
    for (Frame* frame = tHead; frame != nullptr; frame = frame->mOuter) {
        if (frame->mListener == inListener) {
            return true;
        }
    }
    return false;
}

bool DeferToDeliveryEnd(const Listener* inListener) noexcept
{
    if (tHead == nullptr) {
        return false;
    }
    // With frame A nested in B, a request for B's listener marks B; one for a listener in neither
    // marks A.
    Frame* target = tHead;
    if (inListener != nullptr) {
        for (Frame* frame = tHead; frame != nullptr; frame = frame->mOuter) {
            if (frame->mListener == inListener) {
                target = frame;
                break;
            }
        }
    }
    target->mStationsWait = true;
    return true;
}

}  // namespace DeliveryFrames
}  // namespace Vorn
