/*
 * Allocates and frees the two pieces of memory behind a weak reference: a count, and a block with
 * the target pointer and the target's reference count. Both come from Allocator and go back to it
 * with the sizes they were asked for.
 */
#include "VornMessaging/SafeListener.h"

#include <new>

#include "VornFoundation/Allocator.h"

namespace Vorn {

namespace {

constexpr unsigned kCountSize = sizeof(std::atomic<std::int32_t>);
constexpr unsigned kBlockSize = sizeof(WeakReferenceBlock);

}  // namespace

WeakReference WeakReference::Create(IRefCountedInterface* inTarget,
                                    std::int32_t inRefCount) noexcept
{
    void* countMemory = Allocator::Allocate(kCountSize);
    if (countMemory == nullptr) {
        return WeakReference();
    }
    // Both pieces are obtained before either is filled in, so a failure here only has to give back
    // raw memory.
    void* blockMemory = Allocator::Allocate(kBlockSize);
    if (blockMemory == nullptr) {
        Allocator::Dispose(countMemory, kCountSize);
        return WeakReference();
    }
    // The count starts at 1 for the reference returned below.
    auto* count = new (countMemory) std::atomic<std::int32_t>(1);
    auto* block = static_cast<WeakReferenceBlock*>(blockMemory);
    new (&block->mTarget) std::atomic<IRefCountedInterface*>(inTarget);
    new (&block->mRefCount) std::atomic<std::int32_t>(inRefCount);
    return WeakReference(count, block);
}

void WeakReference::DisposeOf(std::atomic<std::int32_t>* inCount,
                              WeakReferenceBlock* inBlock) noexcept
{
    // The block is a plain structure: no destructor runs, only its memory goes.
    if (inBlock != nullptr) {
        Allocator::Dispose(inBlock, kBlockSize);
    }
    Allocator::Dispose(inCount, kCountSize);
}

}  // namespace Vorn
