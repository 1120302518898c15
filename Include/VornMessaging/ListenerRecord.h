// VornMessaging/ListenerRecord.h: one registration held by a broadcaster.
//
//   ListenerRecord   the value that a Broadcaster keeps for each registration:
//                    a raw listener pointer, a host object's weak reference, or
//                    a boost::weak_ptr<Listener>, or nothing.
//
// A record holds one kind of reference, which never keeps the listener alive.
// Records are small values (three words), copied freely: a broadcast copies
// two per listener.
#pragma once

#include <cstdint>
#include <functional>
#include <new>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "VornMessaging/Export.h"
#include "VornMessaging/SafeListener.h"

namespace Vorn {

class Listener;

class ListenerRecord {
public:
    // A record that holds nothing.
    ListenerRecord() noexcept : mTag(kEmpty) {}
    // A null pointer makes a record that holds nothing.
    explicit ListenerRecord(Listener* inListener) noexcept
        : mTag(inListener != nullptr ? reinterpret_cast<std::uintptr_t>(inListener) : kEmpty)
    {
    }
    // A pointer that never had an owner makes a record that holds nothing; an
    // expired one keeps its ownership, so it still equals its source.
    explicit ListenerRecord(const boost::weak_ptr<Listener>& inListener) noexcept : mTag(kEmpty)
    {
        if (HasOwnership(inListener)) {
            new (&mWeak) boost::weak_ptr<Listener>(inListener);
            mTag = kWeak;
        }
    }
    // An empty handle makes a record that holds nothing.
    explicit ListenerRecord(const WeakReference& inListener) noexcept : mTag(kEmpty)
    {
        if (!inListener.empty()) {
            new (&mSafe) WeakReference(inListener);
            mTag = kSafe;
        }
    }

    ListenerRecord(const ListenerRecord& inOther) noexcept : mTag(kEmpty) { CopyFrom(inOther); }
    ListenerRecord& operator=(const ListenerRecord& inOther) noexcept
    {
        if (!HoldsHandle(mTag) && !HoldsHandle(inOther.mTag)) {
            mTag = inOther.mTag;  // raw pointers and empty records: one word
            return *this;
        }
        if (this != &inOther) {
            Clear();
            CopyFrom(inOther);
        }
        return *this;
    }
    ~ListenerRecord()
    {
        if (HoldsHandle(mTag)) {
            Clear();
        }
    }

    // The listener of a raw-pointer registration; null for the other kinds.
    Listener* GetRawListener() const noexcept
    {
        return mTag > kWeak ? reinterpret_cast<Listener*>(mTag) : nullptr;
    }
    // The weak-reference block of an interface registration; null otherwise.
    WeakReferenceBlock* GetSafeListenerBlock() const noexcept
    {
        return mTag == kSafe ? mSafe.GetBlock() : nullptr;
    }
    // The listener of a weak-pointer registration while it lives; null otherwise.
    boost::shared_ptr<Listener> LockWeakListener() const noexcept
    {
        return mTag == kWeak ? mWeak.lock() : boost::shared_ptr<Listener>();
    }

    // True if the raw pointer is set, or the safe listener still locks (what
    // the lock takes is released at once), or the weak pointer has not expired.
    bool IsAlive() const
    {
        if (mTag > kWeak) {
            return true;
        }
        if (mTag == kSafe) {
            return LockSafeListener() != nullptr;
        }
        if (mTag == kWeak) {
            // Reading the count tells what a lock would, without taking a
            // reference whose release could destroy the listener here.
            return !mWeak.expired();
        }
        return false;
    }

    // True for a raw-pointer record and for one that holds nothing: equality
    // with such a record compares one word (see EqualsRecordWithoutHandle).
    bool HoldsNoHandle() const noexcept { return !HoldsHandle(mTag); }
    // inA == inB, for an inB that holds no handle.
    static bool EqualsRecordWithoutHandle(const ListenerRecord& inA,
                                          const ListenerRecord& inB) noexcept
    {
        return inA.mTag == inB.mTag;
    }

    // True when IsAlive calls into a host object (whose Release may destroy it
    // and run any code); false when it only reads the record.
    bool IsAliveCallsOut() const noexcept { return mTag == kSafe; }

    // The ISafeListener that the weak reference still leads to, or null.
    InterfaceRef<ISafeListener, ISafeListener> LockSafeListener() const
    {
        if (mTag != kSafe) {
            return InterfaceRef<ISafeListener, ISafeListener>();
        }
        return InterfaceRef<ISafeListener, ISafeListener>(mSafe);
    }

    // Equal raw pointers, the same weak-reference block, or weak pointers that
    // share ownership (an expired pointer still equals its source).
    friend bool operator==(const ListenerRecord& inA, const ListenerRecord& inB) noexcept
    {
        if (inA.mTag != inB.mTag) {
            return false;
        }
        if (inA.mTag == kSafe) {
            return inA.mSafe == inB.mSafe;
        }
        if (inA.mTag == kWeak) {
            return !inA.mWeak.owner_before(inB.mWeak) && !inB.mWeak.owner_before(inA.mWeak);
        }
        return true;
    }
    friend bool operator!=(const ListenerRecord& inA, const ListenerRecord& inB) noexcept
    {
        return !(inA == inB);
    }

    // A strict weak ordering consistent with equality: by kind and raw address,
    // then by the weak-reference block or the weak pointer's control block.
    friend bool operator<(const ListenerRecord& inA, const ListenerRecord& inB) noexcept
    {
        if (inA.mTag != inB.mTag) {
            return inA.mTag < inB.mTag;
        }
        if (inA.mTag == kSafe) {
            return std::less<const void*>()(inA.mSafe.GetBlock(), inB.mSafe.GetBlock());
        }
        if (inA.mTag == kWeak) {
            return inA.mWeak.owner_before(inB.mWeak);
        }
        return false;
    }

private:
    // mTag is the raw listener's address, or one of these (no listener lives
    // at address 0, 1 or 2).
    enum : std::uintptr_t { kEmpty = 0, kSafe = 1, kWeak = 2 };

    static bool HoldsHandle(std::uintptr_t inTag) noexcept
    {
        return inTag == kSafe || inTag == kWeak;
    }

    static bool HasOwnership(const boost::weak_ptr<Listener>& inListener) noexcept
    {
        const boost::weak_ptr<Listener> none;
        return inListener.owner_before(none) || none.owner_before(inListener);
    }

    void CopyFrom(const ListenerRecord& inOther) noexcept
    {
        if (inOther.mTag == kSafe) {
            new (&mSafe) WeakReference(inOther.mSafe);
        } else if (inOther.mTag == kWeak) {
            new (&mWeak) boost::weak_ptr<Listener>(inOther.mWeak);
        }
        mTag = inOther.mTag;
    }

    void Clear() noexcept
    {
        if (mTag == kSafe) {
            mSafe.~WeakReference();
        } else if (mTag == kWeak) {
            mWeak.~weak_ptr();
        }
        mTag = kEmpty;
    }

    std::uintptr_t mTag;
    union {
        WeakReference mSafe;
        boost::weak_ptr<Listener> mWeak;
    };
};

}  // namespace Vorn
