/*
 * Keeps an object's reference count inside its weak-reference block, so the object and its weak
 * references share one number. Create hands out the first reference, AddRef and Release move the
 * count, and the Release that gives back the last one closes the block before deleting the object.
 */
#include "Support/HostObject.h"

#include <climits>
#include <cstdlib>

namespace VornTest {

namespace {
std::atomic<int> sLiveObjects{0};
}

std::int32_t ReleaseBlockReference(Vorn::WeakReferenceBlock& ioBlock)
{
    std::int32_t count = ioBlock.mRefCount.load();
    // A failed exchange reloads count, so each retry works on the fresh value: from 3 it stores 2
    // and returns 2.
    for (;;) {
        if (count == 1) {
            // Going from 1 straight to INT_MIN / 2 never shows a count of 0 that another thread
            // could raise again. Half of INT_MIN also leaves room on both sides, so a late change
            // neither wraps nor turns positive.
            if (ioBlock.mRefCount.compare_exchange_weak(count, INT_MIN / 2)) {
                ioBlock.mTarget.store(nullptr);
                return 0;
            }
        } else if (ioBlock.mRefCount.compare_exchange_weak(count, count - 1)) {
            return count - 1;
        }
    }
}

Vorn::InterfaceRef<Vorn::ISafeListener> HostObject::Create(std::string inName, DeliveryLog& inLog,
                                                           bool inWeakReferenceCapable)
{
    auto* object = new HostObject(std::move(inName), inLog, inWeakReferenceCapable);
    // Adopts the count of 1 that the constructor gave the block.
    return Vorn::InterfaceRef<Vorn::ISafeListener>::Adopt(object);
}

HostObject::HostObject(std::string inName, DeliveryLog& inLog, bool inWeakReferenceCapable)
    : mName(std::move(inName)),
      mLog(&inLog),
      mWeakReferenceCapable(inWeakReferenceCapable),
      mWeakReference(Vorn::WeakReference::Create(static_cast<Vorn::ISafeListener*>(this), 1))
{
    if (mWeakReference.empty()) {
        std::abort();  // the test's allocator ran out; nothing sensible to do
    }
    ++sLiveObjects;
}

HostObject::~HostObject()
{
    --sLiveObjects;
}

std::int32_t HostObject::AddRef()
{
    return mWeakReference.GetBlock()->mRefCount.fetch_add(1) + 1;
}

std::int32_t HostObject::Release()
{
    const std::int32_t left = ReleaseBlockReference(*mWeakReference.GetBlock());
    if (left == 0) {
        delete this;
    }
    return left;
}

std::int32_t HostObject::QueryInterface(const hesk::utility::Guid& inIID, void** outInterface)
{
    ++mQueryInterfaceCalls;
    if (inIID == Vorn::ISafeListener::kInterfaceID) {
        *outInterface = static_cast<Vorn::ISafeListener*>(this);
        return 0;
    }
    if (inIID == Vorn::IWeakReferenceCapable::kInterfaceID && mWeakReferenceCapable) {
        *outInterface = static_cast<Vorn::IWeakReferenceCapable*>(this);
        return 0;
    }
    // A refused interface leaves *outInterface untouched.
    return -1;
}

void HostObject::ReceiveMessage(const Vorn::Message& inMessage)
{
    ++mReceiveCalls;
    mLog->Add(mName, inMessage);
}

Vorn::WeakReference HostObject::GetWeakReference()
{
    return mWeakReference;
}

std::int32_t HostObject::RefCount() const
{
    return mWeakReference.GetBlock()->mRefCount.load();
}

void HostObject::Kill(Vorn::InterfaceRef<Vorn::ISafeListener>& ioReference)
{
    ioReference = nullptr;
}

int HostObject::LiveObjects()
{
    return sLiveObjects.load();
}

}  // namespace VornTest
