// VornFoundation/Allocator.h: the foundation allocator.
//
//   Allocator     static Allocate / Dispose of sized blocks.
//   Allocated<T>  a base that gives class T allocation functions on Allocator.
//
// Allocate reports exhaustion by returning null, never by throwing; callers
// construct nothing then. Dispose must be told the size that was allocated.
//
// Threads: any thread.
#pragma once

#include <cstddef>

#include "VornFoundation/Export.h"

namespace Vorn {

class VORN_FOUNDATION_API Allocator {
public:
    static void* Allocate(unsigned inSize) noexcept;
    static void Dispose(void* inBlock, unsigned inSize) noexcept;
};

// A new-expression for a class derived from Allocated<T> yields null, and
// constructs nothing, when the allocator has no memory.
template <class T>
class Allocated {
public:
    static void* operator new(std::size_t inSize) noexcept
    {
        return Allocator::Allocate(static_cast<unsigned>(inSize));
    }
    static void operator delete(void* inBlock, std::size_t inSize) noexcept
    {
        Allocator::Dispose(inBlock, static_cast<unsigned>(inSize));
    }
};

}  // namespace Vorn
