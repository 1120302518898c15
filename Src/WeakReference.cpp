#include "VornMessaging/SafeListener.h"

#include <new>

#include "VornFoundation/Allocator.h"

namespace Vorn {

namespace {

constexpr unsigned kCountSize = sizeof(std::atomic<std::int32_t>);
constexpr unsigned kBlockSize = sizeof(WeakReferenceBlock);

} // namespace

WeakReference::WeakReference(const WeakReference& inOther) noexcept
    : mCount(inOther.mCount), mBlock(inOther.mBlock)
{
    if (mCount != nullptr) {
        mCount->fetch_add(1, std::memory_order_relaxed);
    }
}

WeakReference& WeakReference::operator=(const WeakReference& inOther) noexcept
{
    // Take the new count before dropping the old one, so assigning a handle
    // to itself (or to another handle of the same block) never disposes of
    // the block in between.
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

WeakReference::~WeakReference()
{
    Drop();
}

WeakReference WeakReference::Create(IRefCountedInterface* inTarget, std::int32_t inRefCount) noexcept
{
    void* countMemory = Allocator::Allocate(kCountSize);
    if (countMemory == nullptr) {
        return WeakReference();
    }
    void* blockMemory = Allocator::Allocate(kBlockSize);
    if (blockMemory == nullptr) {
        Allocator::Dispose(countMemory, kCountSize);
        return WeakReference();
    }
    auto* count = new (countMemory) std::atomic<std::int32_t>(1);
    auto* block = static_cast<WeakReferenceBlock*>(blockMemory);
    new (&block->mTarget) std::atomic<IRefCountedInterface*>(inTarget);
    new (&block->mRefCount) std::atomic<std::int32_t>(inRefCount);
    return WeakReference(count, block);
}

void WeakReference::Drop() noexcept
{
    std::atomic<std::int32_t>* count = mCount;
    WeakReferenceBlock* block = mBlock;
    mCount = nullptr;
    mBlock = nullptr;
    if (count == nullptr) {
        return;
    }
    if (count->fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) {
        return;
    }
    // The block is a plain structure: no destructor runs, only its memory goes.
    if (block != nullptr) {
        Allocator::Dispose(block, kBlockSize);
    }
    Allocator::Dispose(count, kCountSize);
}

} // namespace Vorn
