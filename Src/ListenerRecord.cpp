/*
 * Decides whether a listener record still leads to a listener, trying its raw, safe and weak
 * references in turn.
 */
#include "VornMessaging/ListenerRecord.h"

#include <boost/shared_ptr.hpp>

#include "VornMessaging/Listener.h"

namespace Vorn {

bool ListenerRecord::IsAlive() const
{
    if (mRawListener != nullptr) {
        return true;
    }
    if (LockSafeListener() != nullptr) {
        return true;
    }
    // The locked pointer is a temporary, so a true result does not keep the listener alive for the
    // caller.
    return mWeakListener.lock() != nullptr;
}

InterfaceRef<ISafeListener, ISafeListener> ListenerRecord::LockSafeListener() const
{
    return InterfaceRef<ISafeListener, ISafeListener>(mSafeListener);
}

} // namespace Vorn
