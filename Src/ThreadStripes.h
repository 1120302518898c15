// ThreadStripes.h: which of a few cache-line stripes a thread counts in.
//
// Counters that many threads write at once (the queuing calls' counts, the
// diagnostics' counts of posts and calls) are spread over kThreadStripes
// stripes of a cache line each, so that threads posting at once do not take
// one line from each other; whoever reads them adds the stripes up.
#pragma once

#include <cstdint>

namespace Vorn {
namespace Internal {

constexpr unsigned kThreadStripes = 16;

// The calling thread's stripe, for a few instructions (no thread-local
// lookup, no system call): threads' stacks lie megabytes apart, and one
// thread's calls stay within a 2 MB stretch of its own, whose number is
// hashed to a stripe. Threads may share a stripe; that costs only speed.
inline unsigned ThreadStripe() noexcept
{
    const unsigned char marker = 0;
    const std::uint64_t stretch = reinterpret_cast<std::uintptr_t>(&marker) >> 21;
    // The top four bits of the product: 0 to 15.
    static_assert(kThreadStripes == 16, "the hash keeps four bits");
    return static_cast<unsigned>((stretch * 0x9E3779B97F4A7C15u) >> 60);
}

}  // namespace Internal
}  // namespace Vorn
