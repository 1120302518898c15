// HeapCounting.h: counts of the heap blocks the process takes and gives back.
//
// The memory benchmark program replaces malloc and its family, and the small-
// block allocator's Allocate and Dispose, with versions that count and then
// call the real ones. Every allocation of the process is counted where it is
// asked for:
//   - a small-block allocation at the size asked for (the blocks the allocator
//     carves out of malloc'ed chunks for its own reserve are not counted
//     again; neither is the malloc behind a large small-block request);
//   - any other heap block (operator new, malloc, the foundation allocator) at
//     its usable size, as malloc_usable_size reports it, since a block's
//     requested size is not known when it is freed.
// What the small-block allocator itself takes from malloc (the chunks of its
// reserve, and the blocks of requests too large for it) is counted apart, as
// reserve bytes: what the process holds for small blocks, whether they are in
// use or not. Reserve bytes plus other bytes are what the process holds from
// malloc.
// Counting is off until a benchmark switches it on, and counts every thread.
#pragma once

#include <cstdint>

namespace VornBench {

struct HeapCounts {
    std::int64_t mSmallBlockAllocations = 0;
    std::int64_t mSmallBlockBytes = 0;  // allocated minus disposed of
    std::int64_t mOtherAllocations = 0;
    std::int64_t mOtherBytes = 0;    // allocated minus freed
    std::int64_t mReserveBytes = 0;  // the small-block allocator's chunks, taken minus returned

    std::int64_t Allocations() const { return mSmallBlockAllocations + mOtherAllocations; }
    std::int64_t Bytes() const { return mSmallBlockBytes + mOtherBytes; }
};

HeapCounts operator-(const HeapCounts& inAfter, const HeapCounts& inBefore);

// Switches counting on (and the counts to zero) or off.
void StartHeapCounting();
void StopHeapCounting();

// What has been counted since the last StartHeapCounting.
HeapCounts CurrentHeapCounts();

}  // namespace VornBench
