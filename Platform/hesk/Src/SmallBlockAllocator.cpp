#include "hesk/utility/SmallBlockAllocator.h"

#include <cstdlib>
#include <mutex>

#include "Hooks.h"

namespace hesk {
namespace utility {

namespace {

void* AllocateFromSystem(std::size_t inSize)
{
    void* block = std::malloc(inSize == 0 ? 1 : inSize);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

#ifndef HESK_SMALL_BLOCKS_USE_MALLOC

// Blocks of up to kLargestBlock bytes come from size classes kGranule bytes
// apart. Each thread keeps a free list per class; a block freed on another
// thread simply joins that thread's list. Lists that grow long, and the lists
// of threads that end, go back to a shared pool. Chunks are never returned to
// the system: they stay listed in the pool, so nothing is lost to view.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kLargestBlock = 256;
constexpr std::size_t kClassCount = kLargestBlock / kGranule;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr unsigned kRefillCount = 64;
constexpr unsigned kCacheLimit = 512;

struct FreeBlock {
    FreeBlock* mNext;
};

struct Chunk {
    Chunk* mNext;
};

struct SharedPool {
    std::mutex mMutex;
    FreeBlock* mFree[kClassCount] = {};
    Chunk* mChunks = nullptr;
};

SharedPool& Pool()
{
    // Never destroyed: threads may return blocks while the process exits.
    static SharedPool* sPool = new SharedPool;
    return *sPool;
}

// Trivially destructible, so it stays usable until the thread is gone, also
// after the flusher below has run.
struct ThreadCache {
    FreeBlock* mFree[kClassCount];
    unsigned mCount[kClassCount];
    bool mRetired;
};
thread_local ThreadCache tCache;

void ReturnToPool(std::size_t inClass, FreeBlock* inFirst, FreeBlock* inLast)
{
    SharedPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mMutex);
    inLast->mNext = pool.mFree[inClass];
    pool.mFree[inClass] = inFirst;
}

struct CacheFlusher {
    CacheFlusher() = default;
    // Using the object registers its destructor for this thread.
    void Register() {}
    CacheFlusher(const CacheFlusher&) = delete;
    CacheFlusher& operator=(const CacheFlusher&) = delete;
    ~CacheFlusher()
    {
        ThreadCache& cache = tCache;
        cache.mRetired = true;
        for (std::size_t i = 0; i < kClassCount; ++i) {
            FreeBlock* first = cache.mFree[i];
            if (first == nullptr) {
                continue;
            }
            FreeBlock* last = first;
            while (last->mNext != nullptr) {
                last = last->mNext;
            }
            ReturnToPool(i, first, last);
            cache.mFree[i] = nullptr;
            cache.mCount[i] = 0;
        }
    }
};
thread_local CacheFlusher tFlusher;

FreeBlock* CarveChunk(SharedPool& ioPool, std::size_t inClass)
{
    const std::size_t blockSize = (inClass + 1) * kGranule;
    char* memory = static_cast<char*>(AllocateFromSystem(kChunkSize));
    auto* chunk = reinterpret_cast<Chunk*>(memory);
    chunk->mNext = ioPool.mChunks;
    ioPool.mChunks = chunk;
    // The first granule holds the chunk's link, so blocks stay 16-byte aligned.
    FreeBlock* first = nullptr;
    for (std::size_t offset = kChunkSize - blockSize; offset >= kGranule; offset -= blockSize) {
        auto* block = reinterpret_cast<FreeBlock*>(memory + offset);
        block->mNext = first;
        first = block;
        if (offset < kGranule + blockSize) {
            break;
        }
    }
    return first;
}

void* Refill(std::size_t inClass)
{
    ThreadCache& cache = tCache;
    if (!cache.mRetired) {
        tFlusher.Register();  // this thread's cache is flushed when it ends
    }
    SharedPool& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.mMutex);
    FreeBlock* list = pool.mFree[inClass];
    if (list == nullptr) {
        list = CarveChunk(pool, inClass);
    }
    // Keep one block for the caller and up to kRefillCount in the cache.
    FreeBlock* result = list;
    FreeBlock* rest = list->mNext;
    FreeBlock* last = nullptr;
    unsigned taken = 0;
    for (FreeBlock* block = rest; block != nullptr && taken < kRefillCount; block = block->mNext) {
        last = block;
        ++taken;
    }
    if (cache.mRetired || last == nullptr) {
        pool.mFree[inClass] = rest;
        return result;
    }
    pool.mFree[inClass] = last->mNext;
    last->mNext = cache.mFree[inClass];
    cache.mFree[inClass] = rest;
    cache.mCount[inClass] += taken;
    return result;
}

#endif

} // namespace

void* SmallBlockAllocator::Allocate(unsigned inSize)
{
    if (internal::ShouldFailSmallBlockAllocation()) {
        throw std::bad_alloc();
    }
#ifdef HESK_SMALL_BLOCKS_USE_MALLOC
    return AllocateFromSystem(inSize);
#else
    if (inSize > kLargestBlock) {
        return AllocateFromSystem(inSize);
    }
    const std::size_t sizeClass = inSize == 0 ? 0 : (inSize - 1) / kGranule;
    ThreadCache& cache = tCache;
    FreeBlock* block = cache.mFree[sizeClass];
    if (block != nullptr) {
        cache.mFree[sizeClass] = block->mNext;
        --cache.mCount[sizeClass];
        return block;
    }
    return Refill(sizeClass);
#endif
}

void SmallBlockAllocator::Dispose(void* inBlock, unsigned inSize) noexcept
{
    if (inBlock == nullptr) {
        return;
    }
#ifdef HESK_SMALL_BLOCKS_USE_MALLOC
    (void)inSize;
    std::free(inBlock);
#else
    if (inSize > kLargestBlock) {
        std::free(inBlock);
        return;
    }
    const std::size_t sizeClass = inSize == 0 ? 0 : (inSize - 1) / kGranule;
    auto* block = static_cast<FreeBlock*>(inBlock);
    ThreadCache& cache = tCache;
    if (cache.mRetired) {
        ReturnToPool(sizeClass, block, block);
        return;
    }
    if (cache.mFree[sizeClass] == nullptr) {
        // A thread may only ever free blocks that others allocated; its cache
        // must go back to the pool when it ends all the same.
        tFlusher.Register();
    }
    block->mNext = cache.mFree[sizeClass];
    cache.mFree[sizeClass] = block;
    if (++cache.mCount[sizeClass] > kCacheLimit) {
        // Hand half of the list back, so a thread that only frees (a consumer
        // of blocks allocated elsewhere) does not hoard them.
        FreeBlock* first = cache.mFree[sizeClass];
        FreeBlock* last = first;
        for (unsigned i = 1; i < kCacheLimit / 2; ++i) {
            last = last->mNext;
        }
        cache.mFree[sizeClass] = last->mNext;
        cache.mCount[sizeClass] -= kCacheLimit / 2;
        ReturnToPool(sizeClass, first, last);
    }
#endif
}

} // namespace utility
} // namespace hesk
