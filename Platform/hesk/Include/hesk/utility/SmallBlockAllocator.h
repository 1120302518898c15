// hesk/utility/SmallBlockAllocator.h: a fast allocator for small blocks.
//
//   SmallBlockAllocator               Allocate / Dispose of sized blocks.
//   SmallBlockAllocator::STLAllocator a standard allocator over it, for
//                                     containers and boost::allocate_shared.
//
// Threads: every function may be called on any thread; a block may be
// disposed of on another thread than the one that allocated it.
#pragma once

#include <cstddef>
#include <new>

#include "hesk/Export.h"

namespace hesk {
namespace utility {

class HESK_API SmallBlockAllocator {
public:
    // Returns a block of at least inSize bytes, aligned for any standard type.
    // Never returns null: exhaustion throws std::bad_alloc.
    static void* Allocate(unsigned inSize);

    // Returns a block to the allocator. inSize must be the size that was
    // passed to Allocate for it. A null block is ignored.
    static void Dispose(void* inBlock, unsigned inSize) noexcept;

    template <class T>
    class STLAllocator {
    public:
        using value_type = T;

        STLAllocator() noexcept = default;
        template <class U>
        STLAllocator(const STLAllocator<U>&) noexcept
        {
        }

        T* allocate(std::size_t inCount)
        {
            if (inCount > kMaxBlock / sizeof(T)) {
                throw std::bad_alloc();
            }
            return static_cast<T*>(Allocate(static_cast<unsigned>(inCount * sizeof(T))));
        }

        void deallocate(T* inBlock, std::size_t inCount) noexcept
        {
            Dispose(inBlock, static_cast<unsigned>(inCount * sizeof(T)));
        }

        template <class U>
        bool operator==(const STLAllocator<U>&) const noexcept
        {
            return true;
        }
        template <class U>
        bool operator!=(const STLAllocator<U>&) const noexcept
        {
            return false;
        }
    };

private:
    static constexpr std::size_t kMaxBlock = 0xFFFFFFFFu;
};

}  // namespace utility
}  // namespace hesk
