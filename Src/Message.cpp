#include "VornMessaging/Message.h"

#include <cstdint>

namespace Vorn {

unsigned int HashMessageTypeNameToMessageID(const char* inTypeName)
{
    std::uint32_t hash = 0;
    for (const char* byte = inTypeName; *byte != '\0'; ++byte) {
        // Bytes from 0x80 up count as negative, whatever the signedness of char.
        const auto value = static_cast<std::int32_t>(static_cast<std::int8_t>(*byte));
        hash = hash * 5u + static_cast<std::uint32_t>(value);
    }
    return hash;
}

Message::~Message() = default;

}  // namespace Vorn
