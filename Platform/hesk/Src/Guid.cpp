#include "hesk/utility/Guid.h"

#include <cstdio>
#include <mutex>
#include <random>

namespace hesk {
namespace utility {

Guid Guid::CreateUnique()
{
    // One generator for the process, seeded from the system's entropy source.
    static std::mutex sMutex;
    static std::mt19937_64 sGenerator{std::random_device{}()};
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        high = sGenerator();
        low = sGenerator();
    }
    Guid guid{};
    guid.mData1 = static_cast<std::uint32_t>(high >> 32);
    guid.mData2 = static_cast<std::uint16_t>(high >> 16);
    // Version 4 (random) and the variant of RFC 4122.
    guid.mData3 = static_cast<std::uint16_t>((high & 0x0FFFu) | 0x4000u);
    for (int i = 0; i < 8; ++i) {
        guid.mData4[i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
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

} // namespace utility
} // namespace hesk
