// hesk/utility/Guid.h: 128-bit globally unique identifiers.
//
//   Guid   a GUID in the usual layout (32-bit, two 16-bit and eight 8-bit
//          fields); also the type of interface identifiers.
//
// Threads: CreateUnique may be called on any thread.
#pragma once

#include <cstdint>

#include "hesk/Export.h"
#include "hesk/utility/ImmutableString.h"

namespace hesk {
namespace utility {

struct HESK_API Guid {
    std::uint32_t mData1;
    std::uint16_t mData2;
    std::uint16_t mData3;
    std::uint8_t mData4[8];

    // A random (version 4) GUID that no other call yields.
    static Guid CreateUnique();

    // The usual text form, upper-case hexadecimal with braces:
    // "{C51D0DEC-EFE2-48EE-8514-FAEB6D01C8F8}".
    UTF8String AsUTF8String() const;

    friend constexpr bool operator==(const Guid& inA, const Guid& inB) noexcept
    {
        if (inA.mData1 != inB.mData1 || inA.mData2 != inB.mData2 || inA.mData3 != inB.mData3) {
            return false;
        }
        for (int i = 0; i < 8; ++i) {
            if (inA.mData4[i] != inB.mData4[i]) {
                return false;
            }
        }
        return true;
    }
    friend constexpr bool operator!=(const Guid& inA, const Guid& inB) noexcept
    {
        return !(inA == inB);
    }
};

}  // namespace utility
}  // namespace hesk
