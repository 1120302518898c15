#include "hesk/utility/Guid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <sys/random.h>

namespace hesk {
namespace utility {

namespace {

// Fills the block from the kernel's entropy pool. Every call draws fresh
// random bits, so no two processes (and no two calls) share a sequence.
void FillRandom(unsigned char* outBytes, std::size_t inSize)
{
    std::size_t filled = 0;
    while (filled < inSize) {
        const ssize_t got = getrandom(outBytes + filled, inSize - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < inSize) {
        // Without getrandom (a very old kernel), the standard library's source.
        std::random_device device;
        for (; filled < inSize; ++filled) {
            outBytes[filled] = static_cast<unsigned char>(device());
        }
    }
}

}  // namespace

Guid Guid::CreateUnique()
{
    unsigned char bytes[16];
    FillRandom(bytes, sizeof bytes);
    Guid guid{};
    guid.mData1 = static_cast<std::uint32_t>(bytes[0]) << 24 |
                  static_cast<std::uint32_t>(bytes[1]) << 16 |
                  static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.mData2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4 (random) and the variant of RFC 4122.
    guid.mData3 = static_cast<std::uint16_t>(((bytes[6] & 0x0Fu) | 0x40u) << 8 | bytes[7]);
    std::memcpy(guid.mData4, bytes + 8, 8);
    guid.mData4[0] = static_cast<std::uint8_t>((guid.mData4[0] & 0x3Fu) | 0x80u);
    return guid;
}

UTF8String Guid::AsUTF8String() const
{
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(mData1), static_cast<unsigned>(mData2),
                  static_cast<unsigned>(mData3), mData4[0], mData4[1], mData4[2], mData4[3],
                  mData4[4], mData4[5], mData4[6], mData4[7]);
    return UTF8String(reinterpret_cast<const unsigned char*>(text), 38);
}

}  // namespace utility
}  // namespace hesk
