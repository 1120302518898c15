// VornMessaging/ListenerRecord.h: one registration held by a broadcaster.
//
//   ListenerRecord   the value that a Broadcaster keeps for each registration.
//
// Exactly one field is set, for the kind of registration; none of them keeps
// the listener alive. Records are small values, copied freely.
#pragma once

#include <functional>

#include <boost/weak_ptr.hpp>

#include "VornMessaging/Export.h"
#include "VornMessaging/SafeListener.h"

namespace Vorn {

class Listener;

struct VORN_MESSAGING_API ListenerRecord {
    Listener* mRawListener = nullptr;
    WeakReference mSafeListener;
    boost::weak_ptr<Listener> mWeakListener;

    ListenerRecord() = default;
    explicit ListenerRecord(Listener* inListener) : mRawListener(inListener) {}
    explicit ListenerRecord(const boost::weak_ptr<Listener>& inListener)
        : mWeakListener(inListener)
    {
    }
    explicit ListenerRecord(const WeakReference& inListener) : mSafeListener(inListener) {}

    // True if the raw pointer is set, or the safe listener still locks, or the
    // weak pointer still locks. What the locks take is released at once.
    bool IsAlive() const;

    // The ISafeListener that mSafeListener still leads to, or null.
    InterfaceRef<ISafeListener, ISafeListener> LockSafeListener() const;

    // Equal raw pointers, the same weak-reference block, and weak pointers that
    // share ownership (an expired pointer still equals its source).
    friend bool operator==(const ListenerRecord& inA, const ListenerRecord& inB) noexcept
    {
        return inA.mRawListener == inB.mRawListener && inA.mSafeListener == inB.mSafeListener &&
               !inA.mWeakListener.owner_before(inB.mWeakListener) &&
               !inB.mWeakListener.owner_before(inA.mWeakListener);
    }
    friend bool operator!=(const ListenerRecord& inA, const ListenerRecord& inB) noexcept
    {
        return !(inA == inB);
    }

    // Lexicographic over the raw pointer, the safe listener's block and the
    // weak pointer's control block, each compared as an address.
    friend bool operator<(const ListenerRecord& inA, const ListenerRecord& inB) noexcept
    {
        const std::less<const void*> before;
        if (inA.mRawListener != inB.mRawListener) {
            return before(inA.mRawListener, inB.mRawListener);
        }
        if (inA.mSafeListener != inB.mSafeListener) {
            return before(inA.mSafeListener.GetBlock(), inB.mSafeListener.GetBlock());
        }
        return inA.mWeakListener.owner_before(inB.mWeakListener);
    }
};

} // namespace Vorn
