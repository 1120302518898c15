/*
 * Counts the heap traffic of the whole process by standing in for the C allocation functions and
 * for hesk's small-block allocator. Each replacement forwards to the real function and, while the
 * switch is on, books the block in one of three groups: small blocks, other blocks, or the reserve
 * that the small-block allocator obtains for itself. A per-thread depth marks code running inside
 * that allocator, so its own mallocs are not booked as other blocks. StartHeapCounting() zeroes
 * the totals and turns the switch on; callers read totals with CurrentHeapCounts() and subtract
 * two readings to get the cost of what ran between them.
 */
#include "HeapCounting.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include "hesk/utility/SmallBlockAllocator.h"

// glibc's own entry points, which the replacements below forward to, so that
// every block still comes from and goes back to one allocator.
extern "C" {
void* __libc_malloc(std::size_t inSize);
void* __libc_calloc(std::size_t inCount, std::size_t inSize);
void* __libc_realloc(void* inBlock, std::size_t inSize);
void* __libc_memalign(std::size_t inAlignment, std::size_t inSize);
void __libc_free(void* inBlock);
}

#define VORN_BENCH_EXPORT __attribute__((visibility("default")))

namespace VornBench {

namespace {

// These atomics have constant initialisers, so they are ready even for a malloc made before any
// dynamic initialisation has run.
std::atomic<bool> sCounting{false};
// The totals are signed because a byte total can fall below zero: freeing a block that was
// allocated before counting began subtracts bytes that were not added.
std::atomic<std::int64_t> sSmallBlockAllocations{0};
std::atomic<std::int64_t> sSmallBlockBytes{0};
std::atomic<std::int64_t> sOtherAllocations{0};
std::atomic<std::int64_t> sOtherBytes{0};
std::atomic<std::int64_t> sReserveBytes{0};

// Non-zero while this thread is inside the small-block allocator: the mallocs
// and frees it makes then are its own business, counted as small blocks.
thread_local int tInsideSmallBlocks = 0;

bool Counting()
{
    return tInsideSmallBlocks == 0 && sCounting.load(std::memory_order_relaxed);
}

// A block malloc'ed or freed inside the small-block allocator is a chunk of
// its reserve.
bool CountingReserve()
{
    return tInsideSmallBlocks != 0 && sCounting.load(std::memory_order_relaxed);
}

// Books the size the block really offers, not the size asked for, because free() is given only the
// pointer and must subtract the same amount. A failed allocation is ignored.
void CountOther(void* inBlock)
{
    if (inBlock == nullptr) {
        return;
    }
    if (Counting()) {
        sOtherAllocations.fetch_add(1, std::memory_order_relaxed);
        sOtherBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(inBlock)),
                              std::memory_order_relaxed);
    } else if (CountingReserve()) {
        // Reserve chunks are tracked by bytes alone; there is no counter for their number.
        sReserveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(inBlock)),
                                std::memory_order_relaxed);
    }
}

// Must run while the block is still allocated, since its size is read from the block. Only bytes
// go down; the number of allocations is a running total that frees do not reduce.
void UncountOther(void* inBlock)
{
    if (inBlock == nullptr) {
        return;
    }
    if (Counting()) {
        sOtherBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(inBlock)),
                              std::memory_order_relaxed);
    } else if (CountingReserve()) {
        sReserveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(inBlock)),
                                std::memory_order_relaxed);
    }
}

// Scope guard for the per-thread depth. It is a counter and not a flag, so that leaving a nested
// call does not end the marking of the outer one.
struct InsideSmallBlocks {
    InsideSmallBlocks() { ++tInsideSmallBlocks; }
    ~InsideSmallBlocks() { --tInsideSmallBlocks; }
    InsideSmallBlocks(const InsideSmallBlocks&) = delete;
    InsideSmallBlocks& operator=(const InsideSmallBlocks&) = delete;
};

template <class Function>
Function NextDefinition(const char* inMangledName)
{
    // RTLD_NEXT searches the objects loaded after this one, and so skips the replacement itself,
    // which would otherwise call itself without end.
    void* symbol = dlsym(RTLD_NEXT, inMangledName);
    if (symbol == nullptr) {
        std::abort();  // the program cannot count what it was built to count
    }
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

HeapCounts operator-(const HeapCounts& inAfter, const HeapCounts& inBefore)
{
    HeapCounts difference;
    difference.mSmallBlockAllocations =
        inAfter.mSmallBlockAllocations - inBefore.mSmallBlockAllocations;
    difference.mSmallBlockBytes = inAfter.mSmallBlockBytes - inBefore.mSmallBlockBytes;
    difference.mOtherAllocations = inAfter.mOtherAllocations - inBefore.mOtherAllocations;
    difference.mOtherBytes = inAfter.mOtherBytes - inBefore.mOtherBytes;
    difference.mReserveBytes = inAfter.mReserveBytes - inBefore.mReserveBytes;
    return difference;
}

void StartHeapCounting()
{
    // The switch goes off before the totals are zeroed and on again last, so counting resumes only
    // once all five are reset.
    sCounting.store(false);
    sSmallBlockAllocations.store(0);
    sSmallBlockBytes.store(0);
    sOtherAllocations.store(0);
    sOtherBytes.store(0);
    sReserveBytes.store(0);
    sCounting.store(true);
}

void StopHeapCounting()
{
    sCounting.store(false);
}

// The five totals are loaded one after another, not as one snapshot; if other threads allocate
// meanwhile, the values can belong to slightly different moments.
HeapCounts CurrentHeapCounts()
{
    HeapCounts counts;
    counts.mSmallBlockAllocations = sSmallBlockAllocations.load();
    counts.mSmallBlockBytes = sSmallBlockBytes.load();
    counts.mOtherAllocations = sOtherAllocations.load();
    counts.mOtherBytes = sOtherBytes.load();
    counts.mReserveBytes = sReserveBytes.load();
    return counts;
}

}  // namespace VornBench

// The small-block allocator's entry points. This program's definitions take
// the place of hesk's for the whole process (the shared libraries reach them
// through the dynamic linker); they count and call hesk's own.
namespace hesk {
namespace utility {

void* SmallBlockAllocator::Allocate(unsigned inSize)
{
    using Function = void* (*)(unsigned);
    // Looked up once, on the first call. The string is the mangled name of this very signature,
    // with j for the unsigned parameter, so changing the signature means changing the string.
    static const Function sNext =
        VornBench::NextDefinition<Function>("_ZN4hesk7utility19SmallBlockAllocator8AllocateEj");
    void* block = nullptr;
    {
        // The guard ends with this inner block, because Counting() is false as long as it lives
        // and the check below would book nothing.
        VornBench::InsideSmallBlocks inside;
        block = sNext(inSize);
    }
    if (VornBench::Counting()) {
        VornBench::sSmallBlockAllocations.fetch_add(1, std::memory_order_relaxed);
        // Small blocks are booked by requested size; Dispose is told the same size and can
        // subtract it without asking the allocator.
        VornBench::sSmallBlockBytes.fetch_add(inSize, std::memory_order_relaxed);
    }
    return block;
}

void SmallBlockAllocator::Dispose(void* inBlock, unsigned inSize) noexcept
{
    using Function = void (*)(void*, unsigned);
    static const Function sNext =
        VornBench::NextDefinition<Function>("_ZN4hesk7utility19SmallBlockAllocator7DisposeEPvj");
    // Booked before the guard is created, for the same reason that Allocate books after its guard
    // has ended.
    if (inBlock != nullptr && VornBench::Counting()) {
        VornBench::sSmallBlockBytes.fetch_sub(inSize, std::memory_order_relaxed);
    }
    VornBench::InsideSmallBlocks inside;
    sNext(inBlock, inSize);
}

}  // namespace utility
}  // namespace hesk

extern "C" {

VORN_BENCH_EXPORT void* malloc(std::size_t inSize)
{
    void* block = __libc_malloc(inSize);
    VornBench::CountOther(block);
    return block;
}

VORN_BENCH_EXPORT void free(void* inBlock)
{
    // The order matters: after __libc_free the block's size may no longer be read.
    VornBench::UncountOther(inBlock);
    __libc_free(inBlock);
}

VORN_BENCH_EXPORT void* calloc(std::size_t inCount, std::size_t inSize)
{
    void* block = __libc_calloc(inCount, inSize);
    VornBench::CountOther(block);
    return block;
}

VORN_BENCH_EXPORT void* realloc(void* inBlock, std::size_t inSize)
{
    // Read in advance, because the old block may be gone once realloc returns.
    const std::size_t before = inBlock != nullptr ? malloc_usable_size(inBlock) : 0;
    void* block = __libc_realloc(inBlock, inSize);
    if (!VornBench::Counting()) {
        return block;
    }
    if (block != nullptr) {
        // A successful realloc counts as one allocation, but only the change in size is added:
        // growing from 24 to 40 usable bytes adds 16, and shrinking adds a negative number.
        VornBench::sOtherAllocations.fetch_add(1, std::memory_order_relaxed);
        VornBench::sOtherBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)) -
                                             static_cast<std::int64_t>(before),
                                         std::memory_order_relaxed);
    } else if (inSize == 0 && inBlock != nullptr) {
        // A null result for size 0 means that glibc freed the block, so its bytes are taken off. A
        // null result for another size is a failure that leaves the old block in place, and
        // nothing changes.
        VornBench::sOtherBytes.fetch_sub(static_cast<std::int64_t>(before),
                                         std::memory_order_relaxed);
    }
    return block;
}

VORN_BENCH_EXPORT void* memalign(std::size_t inAlignment, std::size_t inSize)
{
    void* block = __libc_memalign(inAlignment, inSize);
    VornBench::CountOther(block);
    return block;
}

VORN_BENCH_EXPORT void* aligned_alloc(std::size_t inAlignment, std::size_t inSize)
{
    // Goes through the memalign above, which does the counting; counting here as well would book
    // the block twice.
    return memalign(inAlignment, inSize);
}

VORN_BENCH_EXPORT int posix_memalign(void** outBlock, std::size_t inAlignment, std::size_t inSize)
{
    // Accepts powers of two no smaller than a pointer. 16 & 15 is 0 and passes; 24 & 23 is 16 and
    // is refused. Zero fails the first test.
    if (inAlignment < sizeof(void*) || (inAlignment & (inAlignment - 1)) != 0) {
        return EINVAL;
    }
    void* block = memalign(inAlignment, inSize);
    if (block == nullptr) {
        // Errors are reported through the return value, and outBlock is written only on success.
        return ENOMEM;
    }
    *outBlock = block;
    return 0;
}

VORN_BENCH_EXPORT void* valloc(std::size_t inSize)
{
    return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), inSize);
}

}  // extern "C"
