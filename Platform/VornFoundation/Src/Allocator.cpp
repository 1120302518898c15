#include "VornFoundation/Allocator.h"

#include <cstdlib>

#include "Hooks.h"

namespace Vorn {

void* Allocator::Allocate(unsigned inSize) noexcept
{
    unsigned failing = Internal::gFailingAllocations.load(std::memory_order_relaxed);
    while (failing != 0) {
        if (Internal::gFailingAllocations.compare_exchange_weak(failing, failing - 1)) {
            return nullptr;
        }
    }
    return std::malloc(inSize == 0 ? 1 : inSize);
}

void Allocator::Dispose(void* inBlock, unsigned inSize) noexcept
{
    if (Internal::gHasDisposeObserver.load(std::memory_order_relaxed)) {
        Internal::CallDisposeObserver(inBlock, inSize);
    }
    std::free(inBlock);
}

}  // namespace Vorn
