#include "hesk/utility/SmallBlockAllocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <pthread.h>

#include "Hooks.h"
#include "LockOrder.h"
#include "SpinningMutex.h"
#include "hesk/config/ModuleTeardown.h"

namespace hesk {
namespace utility {

namespace {

using Mutex = internal::SpinningMutex;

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
// apart, carved from chunks of kChunkSize bytes, each aligned to its size so
// that a block finds its chunk from its address. A chunk serves one class and
// keeps its own list of free blocks.
//
// Each thread keeps a free list per class, fed from the chunks kRefillCount
// blocks at a time; a block freed on another thread simply joins that
// thread's list. A list that grows past kCacheLimit hands half back, and the
// lists of threads that end go back whole. A block handed back returns to its
// chunk; a chunk whose blocks are all back goes back to the system, except
// kSpareChunksPerClass spares per class (so that a stream of modest bursts
// does not take fresh pages from the system each time), so that a burst of
// allocations leaves behind no more than the thread lists and the spares hold.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kLargestBlock = 256;
constexpr std::size_t kClassCount = kLargestBlock / kGranule;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr unsigned kRefillCount = 64;
constexpr unsigned kCacheLimit = 512;
constexpr unsigned kSpareChunksPerClass = 4;

struct FreeBlock {
    FreeBlock* mNext;
};

struct Chunk {
    // In the class's list of chunks that have blocks to give (mAvailable > 0).
    Chunk* mPrevious;
    Chunk* mNext;
    // In the list of every chunk, for the teardown.
    Chunk* mPreviousOfAll;
    Chunk* mNextOfAll;
    FreeBlock* mFree;          // blocks given back
    std::uint32_t mFreeCount;  // blocks in mFree
    std::uint32_t mCarved;     // offset of the first block never handed out
    std::uint32_t mAvailable;  // blocks in mFree plus those never handed out
    std::uint32_t mCapacity;
    std::uint32_t mClass;
    bool mListed;
};
// Blocks start after the header, 16-byte aligned.
constexpr std::size_t kChunkHeader = (sizeof(Chunk) + kGranule - 1) / kGranule * kGranule;
static_assert(kChunkHeader <= 128, "the chunk header stays small");

Chunk* ChunkOf(void* inBlock)
{
    return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(inBlock) &
                                    ~static_cast<std::uintptr_t>(kChunkSize - 1));
}

struct ThreadCache;

struct ClassPool {
    Chunk* mWithBlocks;        // chunks that have blocks to give, most recent first
    std::size_t mSpareChunks;  // chunks whose blocks are all back, kept
};

// Constant-initialised and trivially destructible: usable from the first
// dynamic initialiser on, and still usable after the teardown below has run
// (when it left the chunks alone), for a thread that frees blocks while the
// process exits.
struct SharedPool {
    Mutex mMutex{threads::LockOrder::kSmallBlockPool};
    ClassPool mClasses[kClassCount];
    Chunk* mAllChunks;
    std::size_t mChunkCount;
    ThreadCache* mCaches;  // the caches of the threads that use the allocator
};
static_assert(std::is_trivially_destructible<SharedPool>::value,
              "the pool outlives every static destructor");
SharedPool sPool{};

// Set when the library's teardown has given every chunk back: from then on
// blocks come from malloc, as no block of a chunk is left to free.
std::atomic<bool> sChunksReleased{false};

// Trivially destructible, so it stays usable until the thread is gone, also
// after its blocks have been handed back. The counts are written only by
// the owning thread; the teardown reads them.
struct ThreadCache {
    FreeBlock* mFree[kClassCount];
    std::atomic<unsigned> mCount[kClassCount];
    ThreadCache* mPrevious;
    ThreadCache* mNext;
    bool mRegistered;
    bool mRetired;
};
thread_local ThreadCache tCache;

// This thread's cache, looked up once: left to itself the compiler looks the
// variable up again after every call it cannot see into (a lookup through
// the dynamic linker in a shared library), which cost the refill one lookup
// per block it took.
ThreadCache& ThisThreadsCache() noexcept
{
    ThreadCache* cache = &tCache;
    asm("" : "+r"(cache));
    return *cache;
}

void AddOwnCount(ThreadCache& ioCache, std::size_t inClass, int inDelta)
{
    const unsigned count = ioCache.mCount[inClass].load(std::memory_order_relaxed);
    ioCache.mCount[inClass].store(count + static_cast<unsigned>(inDelta),
                                  std::memory_order_relaxed);
}

void ListChunk(ClassPool& ioClass, Chunk* ioChunk)
{
    ioChunk->mPrevious = nullptr;
    ioChunk->mNext = ioClass.mWithBlocks;
    if (ioClass.mWithBlocks != nullptr) {
        ioClass.mWithBlocks->mPrevious = ioChunk;
    }
    ioClass.mWithBlocks = ioChunk;
    ioChunk->mListed = true;
}

void UnlistChunk(ClassPool& ioClass, Chunk* ioChunk)
{
    if (ioChunk->mPrevious != nullptr) {
        ioChunk->mPrevious->mNext = ioChunk->mNext;
    } else {
        ioClass.mWithBlocks = ioChunk->mNext;
    }
    if (ioChunk->mNext != nullptr) {
        ioChunk->mNext->mPrevious = ioChunk->mPrevious;
    }
    ioChunk->mListed = false;
}

// Under the pool's lock.
Chunk* NewChunk(SharedPool& ioPool, std::size_t inClass)
{
    void* memory = std::aligned_alloc(kChunkSize, kChunkSize);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    auto* chunk = static_cast<Chunk*>(memory);
    const std::size_t blockSize = (inClass + 1) * kGranule;
    chunk->mFree = nullptr;
    chunk->mFreeCount = 0;
    chunk->mCarved = static_cast<std::uint32_t>(kChunkHeader);
    chunk->mCapacity = static_cast<std::uint32_t>((kChunkSize - kChunkHeader) / blockSize);
    chunk->mAvailable = chunk->mCapacity;
    chunk->mClass = static_cast<std::uint32_t>(inClass);
    chunk->mPreviousOfAll = nullptr;
    chunk->mNextOfAll = ioPool.mAllChunks;
    if (ioPool.mAllChunks != nullptr) {
        ioPool.mAllChunks->mPreviousOfAll = chunk;
    }
    ioPool.mAllChunks = chunk;
    ++ioPool.mChunkCount;
    ListChunk(ioPool.mClasses[inClass], chunk);
    // A new chunk is a spare until a block leaves it.
    ++ioPool.mClasses[inClass].mSpareChunks;
    return chunk;
}

// Under the pool's lock: a block out of a listed chunk.
FreeBlock* TakeBlock(ClassPool& ioClass, Chunk* ioChunk)
{
    if (ioChunk->mAvailable == ioChunk->mCapacity) {
        --ioClass.mSpareChunks;
    }
    FreeBlock* block = ioChunk->mFree;
    if (block != nullptr) {
        ioChunk->mFree = block->mNext;
        --ioChunk->mFreeCount;
    } else {
        block = reinterpret_cast<FreeBlock*>(reinterpret_cast<char*>(ioChunk) + ioChunk->mCarved);
        ioChunk->mCarved += static_cast<std::uint32_t>((ioChunk->mClass + 1) * kGranule);
    }
    if (--ioChunk->mAvailable == 0) {
        UnlistChunk(ioClass, ioChunk);
    }
    return block;
}

// Under the pool's lock: the whole list of blocks given back to a listed
// chunk becomes outList, in one step; returns how many it holds.
unsigned TakeFreeList(ClassPool& ioClass, Chunk* ioChunk, FreeBlock*& outList)
{
    if (ioChunk->mAvailable == ioChunk->mCapacity) {
        --ioClass.mSpareChunks;
    }
    const std::uint32_t count = ioChunk->mFreeCount;
    outList = ioChunk->mFree;
    ioChunk->mFree = nullptr;
    ioChunk->mFreeCount = 0;
    ioChunk->mAvailable -= count;
    if (ioChunk->mAvailable == 0) {
        UnlistChunk(ioClass, ioChunk);
    }
    return count;
}

// Under the pool's lock: a block goes back to its chunk, and a chunk whose
// blocks are all back goes back to the system unless it is kept as a spare.
void GiveBackBlock(SharedPool& ioPool, FreeBlock* inBlock)
{
    Chunk* chunk = ChunkOf(inBlock);
    ClassPool& sizeClass = ioPool.mClasses[chunk->mClass];
    inBlock->mNext = chunk->mFree;
    chunk->mFree = inBlock;
    ++chunk->mFreeCount;
    if (!chunk->mListed) {
        ListChunk(sizeClass, chunk);
    }
    if (++chunk->mAvailable != chunk->mCapacity) {
        return;
    }
    if (sizeClass.mSpareChunks < kSpareChunksPerClass) {
        ++sizeClass.mSpareChunks;
        return;
    }
    UnlistChunk(sizeClass, chunk);
    if (chunk->mPreviousOfAll != nullptr) {
        chunk->mPreviousOfAll->mNextOfAll = chunk->mNextOfAll;
    } else {
        ioPool.mAllChunks = chunk->mNextOfAll;
    }
    if (chunk->mNextOfAll != nullptr) {
        chunk->mNextOfAll->mPreviousOfAll = chunk->mPreviousOfAll;
    }
    --ioPool.mChunkCount;
    std::free(chunk);
}

void GiveBackList(FreeBlock* inFirst)
{
    std::lock_guard<Mutex> lock(sPool.mMutex);
    while (inFirst != nullptr) {
        FreeBlock* next = inFirst->mNext;
        GiveBackBlock(sPool, inFirst);
        inFirst = next;
    }
}

// Runs when a thread that used the allocator ends.
void HandBackCache(void* inCache)
{
    ThreadCache& cache = *static_cast<ThreadCache*>(inCache);
    cache.mRetired = true;
    if (sChunksReleased.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<Mutex> lock(sPool.mMutex);
    for (std::size_t i = 0; i < kClassCount; ++i) {
        FreeBlock* block = cache.mFree[i];
        while (block != nullptr) {
            FreeBlock* next = block->mNext;
            GiveBackBlock(sPool, block);
            block = next;
        }
        cache.mFree[i] = nullptr;
        cache.mCount[i].store(0, std::memory_order_relaxed);
    }
    if (cache.mRegistered) {
        if (cache.mPrevious != nullptr) {
            cache.mPrevious->mNext = cache.mNext;
        } else {
            sPool.mCaches = cache.mNext;
        }
        if (cache.mNext != nullptr) {
            cache.mNext->mPrevious = cache.mPrevious;
        }
        cache.mRegistered = false;
    }
}

// The end of a thread hands its cache back through a pthread key, not through
// a thread_local object with a destructor: registering such a destructor pins
// the library in memory (dlclose then unloads nothing), and registering it
// while the library is being unloaded leaves the thread to call unmapped code
// when it ends. The key is deleted when the library is unloaded; at process
// exit it stays, for the threads that still allocate.
class CacheKey {
public:
    CacheKey() : mValid(pthread_key_create(&mKey, &HandBackCache) == 0) {}
    ~CacheKey()
    {
        if (mValid && hesk::config::ModuleIsUnloading()) {
            pthread_key_delete(mKey);
        }
    }
    CacheKey(const CacheKey&) = delete;
    CacheKey& operator=(const CacheKey&) = delete;

    bool Register(ThreadCache& ioCache)
    {
        return mValid && pthread_setspecific(mKey, &ioCache) == 0;
    }

private:
    pthread_key_t mKey;
    bool mValid;
};

// Makes sure this thread's cache goes back to the pool when the thread ends,
// and that the teardown can count what it holds.
void RegisterCache(ThreadCache& ioCache)
{
    static CacheKey sKey;
    if (ioCache.mRegistered || ioCache.mRetired || !sKey.Register(ioCache)) {
        return;
    }
    std::lock_guard<Mutex> lock(sPool.mMutex);
    ioCache.mPrevious = nullptr;
    ioCache.mNext = sPool.mCaches;
    if (sPool.mCaches != nullptr) {
        sPool.mCaches->mPrevious = &ioCache;
    }
    sPool.mCaches = &ioCache;
    ioCache.mRegistered = true;
}

// Out of line, so that the common path of Allocate saves no registers.
__attribute__((noinline)) void* Refill(ThreadCache& ioCache, std::size_t inClass)
{
    RegisterCache(ioCache);
    std::lock_guard<Mutex> lock(sPool.mMutex);
    ClassPool& sizeClass = sPool.mClasses[inClass];
    if (sizeClass.mWithBlocks == nullptr) {
        NewChunk(sPool, inClass);
    }
    // One block for the caller and, unless the thread is ending, up to
    // kRefillCount for its cache, from the chunks listed first.
    void* result = TakeBlock(sizeClass, sizeClass.mWithBlocks);
    if (ioCache.mRetired) {
        return result;
    }
    unsigned taken = 0;
    // A chunk's list of given-back blocks no longer than a thread may keep
    // anyway moves over whole: walking it here would read, one after the
    // other, blocks that another thread (the consumer of what this one
    // allocates) wrote last.
    Chunk* const next = sizeClass.mWithBlocks;
    if (next != nullptr && ioCache.mFree[inClass] == nullptr && next->mFreeCount != 0 &&
        next->mFreeCount <= kCacheLimit) {
        taken = TakeFreeList(sizeClass, next, ioCache.mFree[inClass]);
    }
    while (taken < kRefillCount && sizeClass.mWithBlocks != nullptr) {
        FreeBlock* block = TakeBlock(sizeClass, sizeClass.mWithBlocks);
        block->mNext = ioCache.mFree[inClass];
        ioCache.mFree[inClass] = block;
        ++taken;
    }
    AddOwnCount(ioCache, inClass, static_cast<int>(taken));
    return result;
}

// The library's teardown at unload, after the objects of the libraries built
// on this one are gone. If no block is in use (every block is back in its
// chunk or in a thread's list), every chunk goes back to the system: an
// unload that a host repeats then strands nothing. If some block is still in
// use, nothing is freed, since its holder may still free it. At process exit
// nothing is freed at all: another thread may be taking a block from its own
// list at that very moment.
class ChunkTeardown {
public:
    constexpr ChunkTeardown() = default;
    ChunkTeardown(const ChunkTeardown&) = delete;
    ChunkTeardown& operator=(const ChunkTeardown&) = delete;
    ~ChunkTeardown()
    {
        if (!hesk::config::ModuleIsUnloading()) {
            return;
        }
        std::lock_guard<Mutex> lock(sPool.mMutex);
        std::size_t outOfChunks = 0;
        for (Chunk* chunk = sPool.mAllChunks; chunk != nullptr; chunk = chunk->mNextOfAll) {
            outOfChunks += chunk->mCapacity - chunk->mAvailable;
        }
        std::size_t cached = 0;
        for (ThreadCache* cache = sPool.mCaches; cache != nullptr; cache = cache->mNext) {
            for (std::size_t i = 0; i < kClassCount; ++i) {
                cached += cache->mCount[i].load(std::memory_order_relaxed);
            }
        }
        if (outOfChunks != cached) {
            return;
        }
        sChunksReleased.store(true, std::memory_order_release);
        Chunk* chunk = sPool.mAllChunks;
        while (chunk != nullptr) {
            Chunk* next = chunk->mNextOfAll;
            std::free(chunk);
            chunk = next;
        }
        sPool.mAllChunks = nullptr;
        sPool.mChunkCount = 0;
        for (ClassPool& sizeClass : sPool.mClasses) {
            sizeClass = ClassPool{};
        }
        sPool.mCaches = nullptr;
    }
};
ChunkTeardown sTeardown;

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
    if (inSize > kLargestBlock || sChunksReleased.load(std::memory_order_relaxed)) {
        return AllocateFromSystem(inSize);
    }
    const std::size_t sizeClass = inSize == 0 ? 0 : (inSize - 1) / kGranule;
    ThreadCache& cache = ThisThreadsCache();
    FreeBlock* block = cache.mFree[sizeClass];
    if (block != nullptr) {
        FreeBlock* const next = block->mNext;
        cache.mFree[sizeClass] = next;
        AddOwnCount(cache, sizeClass, -1);
        // The next block is fetched while the caller fills this one: a
        // block that another thread freed last is not in this one's cache.
        __builtin_prefetch(next, 1);
        return block;
    }
    return Refill(cache, sizeClass);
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
    if (inSize > kLargestBlock || sChunksReleased.load(std::memory_order_relaxed)) {
        std::free(inBlock);
        return;
    }
    const std::size_t sizeClass = inSize == 0 ? 0 : (inSize - 1) / kGranule;
    auto* block = static_cast<FreeBlock*>(inBlock);
    ThreadCache& cache = ThisThreadsCache();
    if (cache.mRetired) {
        block->mNext = nullptr;
        GiveBackList(block);
        return;
    }
    if (!cache.mRegistered) {
        // A thread may only ever free blocks that others allocated; its cache
        // must go back to the pool when it ends all the same.
        RegisterCache(cache);
    }
    block->mNext = cache.mFree[sizeClass];
    cache.mFree[sizeClass] = block;
    AddOwnCount(cache, sizeClass, 1);
    if (cache.mCount[sizeClass].load(std::memory_order_relaxed) > kCacheLimit) {
        // Hand the older half of the list back, so a thread that only frees
        // (a consumer of blocks allocated elsewhere) does not hoard them and
        // their chunks can go back to the system.
        FreeBlock* keptLast = cache.mFree[sizeClass];
        for (unsigned i = 1; i < kCacheLimit / 2; ++i) {
            keptLast = keptLast->mNext;
        }
        FreeBlock* handedBack = keptLast->mNext;
        keptLast->mNext = nullptr;
        AddOwnCount(cache, sizeClass, -static_cast<int>(kCacheLimit / 2 + 1));
        GiveBackList(handedBack);
    }
#endif
}

}  // namespace utility

namespace internal {

std::size_t SmallBlockChunkBytes()
{
#ifdef HESK_SMALL_BLOCKS_USE_MALLOC
    return 0;
#else
    std::lock_guard<SpinningMutex> lock(utility::sPool.mMutex);
    return utility::sPool.mChunkCount * utility::kChunkSize;
#endif
}

}  // namespace internal
}  // namespace hesk
