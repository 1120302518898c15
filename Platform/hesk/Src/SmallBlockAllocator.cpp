#include "hesk/utility/SmallBlockAllocator.h"

#include <cstdlib>
#include <mutex>

#include <pthread.h>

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
// after its blocks have been handed back.
struct ThreadCache {
    FreeBlock* mFree[kClassCount];
    unsigned mCount[kClassCount];
    bool mRegistered;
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

// Runs when a thread that used the allocator ends.
void HandBackCache(void* inCache)
{
    ThreadCache& cache = *static_cast<ThreadCache*>(inCache);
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

// The end of a thread hands its cache back through a pthread key, not through
// a thread_local object with a destructor: registering such a destructor pins
// the library in memory (dlclose then unloads nothing), and registering it
// while the library is being unloaded leaves the thread to call unmapped code
// when it ends. The key is deleted when the library goes.
class CacheKey {
public:
    CacheKey() : mValid(pthread_key_create(&mKey, &HandBackCache) == 0) {}
    ~CacheKey()
    {
        if (mValid) {
            pthread_key_delete(mKey);
        }
    }
    CacheKey(const CacheKey&) = delete;
    CacheKey& operator=(const CacheKey&) = delete;

    void Register(ThreadCache& ioCache)
    {
        if (mValid && pthread_setspecific(mKey, &ioCache) == 0) {
            ioCache.mRegistered = true;
        }
    }

private:
    pthread_key_t mKey;
    bool mValid;
};

// Makes sure this thread's cache goes back to the pool when the thread ends.
void RegisterCache(ThreadCache& ioCache)
{
    static CacheKey sKey;
    if (!ioCache.mRegistered && !ioCache.mRetired) {
        sKey.Register(ioCache);
    }
}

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
    RegisterCache(cache);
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

}  // namespace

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
    if (!cache.mRegistered) {
        // A thread may only ever free blocks that others allocated; its cache
        // must go back to the pool when it ends all the same.
        RegisterCache(cache);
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

}  // namespace utility
}  // namespace hesk
