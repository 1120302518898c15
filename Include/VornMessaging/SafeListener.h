// VornMessaging/SafeListener.h: listeners that are reference-counted objects
// of the host.
//
//   IRefCountedInterface     the base of the host's interfaces.
//   ISafeListener            receives messages.
//   IWeakReferenceCapable    hands out weak references to its object.
//   WeakReferenceBlock       the shared block behind an object's weak references.
//   WeakReference            a counted handle to a WeakReferenceBlock.
//   InterfaceRef<I, J>       a counted reference to an interface I.
//   IWeakReferenceCapableRef InterfaceRef to IWeakReferenceCapable.
//   NullInterfaceException   thrown when a null InterfaceRef is dereferenced.
//
// Ownership: a broadcaster never keeps a safe listener alive. It keeps only the
// object's weak reference and turns it back into an ISafeListener for each
// delivery, so a dead object is never called.
//
// What a host object registered as a safe listener must do:
//   - implement ISafeListener and IWeakReferenceCapable, QueryInterface leading
//     from each to the other;
//   - return a handle to the same WeakReferenceBlock from every GetWeakReference;
//   - keep its reference count in that block's mRefCount;
//   - before it dies, make every later lock fail: leave mRefCount not positive
//     after any increment, or set mTarget to null.
// The handle's count and the block are disposed of with Vorn::Allocator by
// whoever drops the last handle, so they must come from Vorn::Allocator
// (WeakReference::Create does that).
//
// Threads: counts change only by atomic operations, so handles and references
// may be copied, dropped and locked on any thread. Broadcasts lock weak
// references on the main thread, sometimes while holding a broadcaster's lock:
// the object's QueryInterface then runs under the lock of the broadcaster it
// is registered with, and must not wait for another thread that registers
// with, removes from or asks that broadcaster. Its last Release never runs
// under a lock of the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "VornFoundation/Exception.h"
#include "VornMessaging/Export.h"
#include "hesk/utility/Guid.h"

namespace Vorn {

class Message;

class IRefCountedInterface {
public:
    virtual std::int32_t AddRef() = 0;
    virtual std::int32_t Release() = 0;
    // Diagnostics: the current count. Not called by the library.
    virtual std::int32_t GetRefCount() const { return -1; }
    // Negative when the object does not offer inIID. On success stores the
    // interface at outInterface without taking a further reference: the
    // caller's reference through this pointer passes to the returned one.
    virtual std::int32_t QueryInterface(const hesk::utility::Guid& inIID, void** outInterface) = 0;
    // Diagnostics: a name for the object's class. Not called by the library.
    virtual const char* GetDebugName() const { return ""; }

protected:
    ~IRefCountedInterface() = default;
};

class ISafeListener : public IRefCountedInterface {
public:
    static constexpr hesk::utility::Guid kInterfaceID = {
        0xC51D0DEC, 0xEFE2, 0x48EE, {0x85, 0x14, 0xFA, 0xEB, 0x6D, 0x01, 0xC8, 0xF8}};

    // Called on the main thread during a broadcast; the message is lent for
    // the length of the call.
    virtual void ReceiveMessage(const Message& inMessage) = 0;

protected:
    ~ISafeListener() = default;
};

struct WeakReferenceBlock {
    std::atomic<IRefCountedInterface*> mTarget;  // null once the object has died
    std::atomic<std::int32_t> mRefCount;         // the object's own count
};

class VORN_MESSAGING_API WeakReference {
public:
    WeakReference() noexcept : mCount(nullptr), mBlock(nullptr) {}
    // Adopts a count and a block from Vorn::Allocator, with the count already
    // counting this handle.
    WeakReference(std::atomic<std::int32_t>* inCount, WeakReferenceBlock* inBlock) noexcept
        : mCount(inCount), mBlock(inBlock)
    {
    }
    WeakReference(const WeakReference& inOther) noexcept
        : mCount(inOther.mCount), mBlock(inOther.mBlock)
    {
        if (mCount != nullptr) {
            mCount->fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Takes the new count before dropping the old one, so assigning a handle of
    // the same block never disposes of the block in between.
    WeakReference& operator=(const WeakReference& inOther) noexcept
    {
        if (inOther.mCount != nullptr) {
            inOther.mCount->fetch_add(1, std::memory_order_relaxed);
        }
        std::atomic<std::int32_t>* count = inOther.mCount;
        WeakReferenceBlock* block = inOther.mBlock;
        Drop();
        mCount = count;
        mBlock = block;
        return *this;
    }
    ~WeakReference() { Drop(); }

    // A first handle to a new block for inTarget with reference count
    // inRefCount, both allocated from Vorn::Allocator; empty when it has no
    // memory.
    static WeakReference Create(IRefCountedInterface* inTarget, std::int32_t inRefCount) noexcept;

    WeakReferenceBlock* GetBlock() const noexcept { return mBlock; }
    bool empty() const noexcept { return mBlock == nullptr; }

    // Two handles are the same reference when they share the block.
    friend bool operator==(const WeakReference& inA, const WeakReference& inB) noexcept
    {
        return inA.mBlock == inB.mBlock;
    }
    friend bool operator!=(const WeakReference& inA, const WeakReference& inB) noexcept
    {
        return inA.mBlock != inB.mBlock;
    }

private:
    void Drop() noexcept
    {
        if (mCount != nullptr && mCount->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            DisposeOf(mCount, mBlock);
        }
        mCount = nullptr;
        mBlock = nullptr;
    }
    // Frees the block (first) and the count of the last handle.
    static void DisposeOf(std::atomic<std::int32_t>* inCount, WeakReferenceBlock* inBlock) noexcept;

    std::atomic<std::int32_t>* mCount;
    WeakReferenceBlock* mBlock;
};

class IWeakReferenceCapable : public IRefCountedInterface {
public:
    static constexpr hesk::utility::Guid kInterfaceID = {
        0xF30494F3, 0xAFD0, 0x4490, {0x94, 0xB8, 0x0E, 0xD6, 0x67, 0x05, 0x26, 0xFF}};

    virtual WeakReference GetWeakReference() = 0;

protected:
    ~IWeakReferenceCapable() = default;
};

class VORN_MESSAGING_API NullInterfaceException : public Exception {
public:
    NullInterfaceException() noexcept = default;
    NullInterfaceException(const NullInterfaceException&) noexcept = default;
    NullInterfaceException& operator=(const NullInterfaceException&) noexcept = default;
    ~NullInterfaceException() override;
    // "A NULL interface pointer has been dereferenced."
    const char* what() const noexcept override;
};

namespace detail {
[[noreturn]] VORN_MESSAGING_API void ThrowNullInterfaceException();

// The steps of a lock of inWeak. True when the object lives and offers inIID:
// *outInterface is that interface, and the reference the lock took belongs to
// it. False otherwise; *outTaken is then the reference that the lock took and
// could not hand on (the object lives but does not offer inIID), which the
// caller must give back, or null when none was taken. Handing that Release to
// the caller lets it give the reference back where the object's destructor may
// run (a Release can be the last one).
inline bool LockWeakReference(const WeakReference& inWeak, const hesk::utility::Guid& inIID,
                              void** outInterface, IRefCountedInterface** outTaken) noexcept
{
    *outTaken = nullptr;
    WeakReferenceBlock* block = inWeak.GetBlock();
    if (block == nullptr) {
        return false;
    }
    // An object that has died leaves its count not positive after this
    // increment, or its target null; the increment is not undone.
    if (block->mRefCount.fetch_add(1, std::memory_order_acq_rel) + 1 <= 0) {
        return false;
    }
    IRefCountedInterface* target = block->mTarget.load(std::memory_order_acquire);
    if (target == nullptr) {
        return false;
    }
    if (target->QueryInterface(inIID, outInterface) < 0) {
        *outTaken = target;
        return false;
    }
    return true;
}
}  // namespace detail

// A counted reference to an interface I of a host object. J is the interface
// the reference was declared for; the library always uses J = I.
template <class I, class J = I>
class InterfaceRef {
public:
    InterfaceRef() noexcept : mInterface(nullptr) {}
    InterfaceRef(std::nullptr_t) noexcept : mInterface(nullptr) {}

    // Takes a reference of its own to inInterface (when not null).
    explicit InterfaceRef(I* inInterface) noexcept : mInterface(inInterface)
    {
        if (mInterface != nullptr) {
            mInterface->AddRef();
        }
    }

    // Takes over the caller's reference to inInterface.
    static InterfaceRef Adopt(I* inInterface) noexcept
    {
        InterfaceRef reference;
        reference.mInterface = inInterface;
        return reference;
    }

    InterfaceRef(const InterfaceRef& inOther) noexcept : InterfaceRef(inOther.mInterface) {}
    InterfaceRef(InterfaceRef&& inOther) noexcept : mInterface(inOther.mInterface)
    {
        inOther.mInterface = nullptr;
    }

    // The interface I of the object that inOther refers to, or null when inOther
    // is null or the object does not offer I.
    template <class K, class L>
    explicit InterfaceRef(const InterfaceRef<K, L>& inOther) noexcept : mInterface(nullptr)
    {
        K* source = inOther.get();
        if (source == nullptr) {
            return;
        }
        source->AddRef();
        void* result = nullptr;
        if (source->QueryInterface(I::kInterfaceID, &result) < 0) {
            source->Release();
            return;
        }
        mInterface = static_cast<I*>(result);
    }

    // Locks a weak reference: the object's interface I while the object lives,
    // null otherwise. A failed lock does not undo its increment of mRefCount.
    explicit InterfaceRef(const WeakReference& inWeak) noexcept : mInterface(nullptr)
    {
        void* result = nullptr;
        IRefCountedInterface* taken = nullptr;
        if (detail::LockWeakReference(inWeak, I::kInterfaceID, &result, &taken)) {
            mInterface = static_cast<I*>(result);
        } else if (taken != nullptr) {
            taken->Release();
        }
    }

    ~InterfaceRef()
    {
        if (mInterface != nullptr) {
            mInterface->Release();
        }
    }

    InterfaceRef& operator=(InterfaceRef inOther) noexcept
    {
        I* interface = mInterface;
        mInterface = inOther.mInterface;
        inOther.mInterface = interface;
        return *this;
    }

    // Throws NullInterfaceException when null.
    I* operator->() const
    {
        if (mInterface == nullptr) {
            detail::ThrowNullInterfaceException();
        }
        return mInterface;
    }
    I& operator*() const { return *operator->(); }

    I* get() const noexcept { return mInterface; }
    explicit operator bool() const noexcept { return mInterface != nullptr; }

    friend bool operator==(const InterfaceRef& inRef, std::nullptr_t) noexcept
    {
        return inRef.mInterface == nullptr;
    }
    friend bool operator!=(const InterfaceRef& inRef, std::nullptr_t) noexcept
    {
        return inRef.mInterface != nullptr;
    }

private:
    I* mInterface;
};

using IWeakReferenceCapableRef = InterfaceRef<IWeakReferenceCapable, IWeakReferenceCapable>;

}  // namespace Vorn
