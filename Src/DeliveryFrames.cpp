#include "DeliveryFrames.h"

namespace Vorn {
namespace DeliveryFrames {

namespace {

thread_local Frame* tHead = nullptr;

}  // namespace

Scope::Scope() noexcept : mFrame{nullptr, tHead}, mHead(tHead)
{
    mHead = &mFrame;
}

Scope::~Scope()
{
    mHead = mFrame.mOuter;
}

std::uint32_t Forget(const Listener* inListener) noexcept
{
    std::uint32_t forgotten = 0;
    for (Frame* frame = tHead; frame != nullptr; frame = frame->mOuter) {
        if (frame->mListener == inListener) {
            frame->mListener = nullptr;
            ++forgotten;
        }
    }
    return forgotten;
}

}  // namespace DeliveryFrames
}  // namespace Vorn
