// VornMessaging/ListenerRecord.h: one registration held by a broadcaster.
//
//   ListenerRecord   the value that a Broadcaster keeps for each registration:
//                    a raw listener pointer, a host object's weak reference, or
//                    a boost::weak_ptr<Listener>, or nothing; or it marks
//                    the place of a registration that has been dropped.
//
// A record holds one kind of reference, which never keeps the listener alive.
// Records are small values (three words), copied freely: a broadcast copies
// one per listener of the kinds that hold a handle, and a raw pointer's word.
#pragma once

#include <cstdint>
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
            mTag = PointsToNothing(inListener) ? kWeakToNothing : kWeak;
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

    // Makes this a record of inListener (not null), as assigning
    // ListenerRecord(inListener) would, in one store when it held no handle.
    void AssignRawListener(Listener* inListener) noexcept
    {
        if (HoldsHandle(mTag)) {
            Clear();
        }
        mTag = reinterpret_cast<std::uintptr_t>(inListener);
    }

    // True for a weak-pointer record whose listener lives (IsAlive, for that
    // kind only).
    bool IsLiveWeakListener() const noexcept { return mTag == kWeak && !mWeak.expired(); }
    // Makes this a copy of inOther, a weak-pointer record: when this holds a
    // weak pointer already, the handle is reassigned in place.
    void AssignWeakListener(const ListenerRecord& inOther) noexcept
    {
        if (IsWeak(mTag)) {
            mWeak = inOther.mWeak;
        } else {
            if (HoldsHandle(mTag)) {
                Clear();
            }
            new (&mWeak) boost::weak_ptr<Listener>(inOther.mWeak);
        }
        mTag = inOther.mTag;
    }

    // Makes this a copy of inOther, a record of a host object: when this holds
    // such a handle already, it is reassigned in place.
    void AssignSafeListener(const ListenerRecord& inOther) noexcept
    {
        if (mTag == kSafe) {
            mSafe = inOther.mSafe;
        } else {
            if (HoldsHandle(mTag)) {
                Clear();
            }
            new (&mSafe) WeakReference(inOther.mSafe);
            mTag = kSafe;
        }
    }

    // A broadcaster takes a registration out by marking its record in place, so
    // that the positions of its broadcasts in progress stay put; the marked
    // record equals no registration and is taken out of the sequence later.
    void MarkDropped() noexcept
    {
        Clear();
        mTag = kDropped;
    }
    bool IsDropped() const noexcept { return mTag == kDropped; }

    // Equal records give equal words: the raw listener's address, the
    // weak-reference block's, the weak pointer's owner hash, or 0.
    std::uintptr_t IdentityWord() const noexcept
    {
        if (mTag == kSafe) {
            return reinterpret_cast<std::uintptr_t>(mSafe.GetBlock());
        }
        if (IsWeak(mTag)) {
            return mWeak.owner_hash_value();
        }
        return mTag > kLastTag ? mTag : 0;
    }

    // The listener of a raw-pointer registration; null for the other kinds.
    Listener* GetRawListener() const noexcept
    {
        return mTag > kLastTag ? reinterpret_cast<Listener*>(mTag) : nullptr;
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
    // the lock takes is released at once), or the weak pointer would lock to a
    // listener.
    bool IsAlive() const
    {
        if (mTag > kLastTag) {
            return true;
        }
        if (mTag == kSafe) {
            return LockSafeListener() != nullptr;
        }
        if (mTag == kWeak) {
            // Reading the count tells what a lock would, without taking a
            // reference whose release could destroy the listener here. A
            // pointer to nothing has its own tag, so a live owner is enough.
            return !mWeak.expired();
        }
        return false;
    }

    // IsAlive of an interface registration without giving back the reference
    // that its lock takes: that Release may be the last one and run any code of
    // the host, so the caller gives *outTaken back (when not null) once it holds
    // no lock. For the other kinds, IsAlive and *outTaken null.
    bool IsAliveDeferringRelease(IRefCountedInterface** outTaken) const noexcept
    {
        *outTaken = nullptr;
        if (mTag != kSafe) {
            return mTag > kLastTag || (mTag == kWeak && !mWeak.expired());
        }
        void* result = nullptr;
        if (detail::LockWeakReference(mSafe, ISafeListener::kInterfaceID, &result, outTaken)) {
            *outTaken = static_cast<ISafeListener*>(result);
            return true;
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
    // share ownership (an expired pointer still equals its source, and one that
    // points to nothing equals one of the same owner that points to something).
    friend bool operator==(const ListenerRecord& inA, const ListenerRecord& inB) noexcept
    {
        if (inA.mTag == inB.mTag) {
            if (inA.mTag == kSafe) {
                return inA.mSafe == inB.mSafe;
            }
            if (IsWeak(inA.mTag)) {
                return SameOwner(inA.mWeak, inB.mWeak);
            }
            return true;
        }
        return IsWeak(inA.mTag) && IsWeak(inB.mTag) && SameOwner(inA.mWeak, inB.mWeak);
    }
    friend bool operator!=(const ListenerRecord& inA, const ListenerRecord& inB) noexcept
    {
        return !(inA == inB);
    }

    // A strict weak ordering consistent with equality, lexicographic over the
    // raw listener's address, then the address of the weak-reference block,
    // then that of the weak pointer's control block, each compared as an
    // unsigned number (a kind that a record does not hold counts as 0).
    friend bool operator<(const ListenerRecord& inA, const ListenerRecord& inB) noexcept
    {
        const auto rawA = reinterpret_cast<std::uintptr_t>(inA.GetRawListener());
        const auto rawB = reinterpret_cast<std::uintptr_t>(inB.GetRawListener());
        if (rawA != rawB) {
            return rawA < rawB;
        }
        const auto blockA = reinterpret_cast<std::uintptr_t>(inA.GetSafeListenerBlock());
        const auto blockB = reinterpret_cast<std::uintptr_t>(inB.GetSafeListenerBlock());
        if (blockA != blockB) {
            return blockA < blockB;
        }
        // A weak record always has a control block; the others have none.
        if (!IsWeak(inA.mTag) || !IsWeak(inB.mTag)) {
            return !IsWeak(inA.mTag) && IsWeak(inB.mTag);
        }
        return inA.mWeak.owner_before(inB.mWeak);
    }

private:
    // mTag is the raw listener's address, or one of these (no listener lives
    // at an address up to kLastTag). kWeakToNothing is a weak pointer that
    // shares an owner but points to nothing (made with the aliasing
    // constructor): a lock never yields a listener from it, although the
    // owner may live. kDropped marks a registration taken out (MarkDropped).
    enum : std::uintptr_t {
        kEmpty = 0,
        kSafe = 1,
        kWeak = 2,
        kWeakToNothing = 3,
        kDropped = 4,
        kLastTag = 4
    };

    // One comparison: kEmpty wraps round to the largest value.
    static bool HoldsHandle(std::uintptr_t inTag) noexcept { return inTag - 1 < kWeakToNothing; }
    static bool IsWeak(std::uintptr_t inTag) noexcept
    {
        return inTag == kWeak || inTag == kWeakToNothing;
    }

    static bool HasOwnership(const boost::weak_ptr<Listener>& inListener) noexcept
    {
        const boost::weak_ptr<Listener> none;
        return inListener.owner_before(none) || none.owner_before(inListener);
    }
    static bool SameOwner(const boost::weak_ptr<Listener>& inA,
                          const boost::weak_ptr<Listener>& inB) noexcept
    {
        return !inA.owner_before(inB) && !inB.owner_before(inA);
    }
    // A weak pointer shows what it points to only through lock(), so this is
    // told once, when the record is made. One that has expired by then counts
    // as pointing to something: it is dead either way, for good.
    static bool PointsToNothing(const boost::weak_ptr<Listener>& inListener) noexcept
    {
        const boost::shared_ptr<Listener> locked = inListener.lock();
        return locked.use_count() != 0 && locked.get() == nullptr;
    }

    void CopyFrom(const ListenerRecord& inOther) noexcept
    {
        if (inOther.mTag == kSafe) {
            new (&mSafe) WeakReference(inOther.mSafe);
        } else if (IsWeak(inOther.mTag)) {
            new (&mWeak) boost::weak_ptr<Listener>(inOther.mWeak);
        }
        mTag = inOther.mTag;
    }

    void Clear() noexcept
    {
        if (mTag == kSafe) {
            mSafe.~WeakReference();
        } else if (IsWeak(mTag)) {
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
