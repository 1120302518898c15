#include "VornMessaging/Message.h"

#include <cstdint>
#include <string>

#include "ContractReport.h"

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

void ReportPartialMessageCopy(const char* inMessageClass, const char* inCopiedClass,
                              const char* inFunction)
{
    // The condition says what the message class must be for a whole copy.
    const std::string condition = std::string(inMessageClass) + " derives from MessageImpl<" +
                                  inMessageClass + ", " + inCopiedClass + ">";
    Contract::Report(condition.c_str(), inFunction, "..\\..\\Src\\Message", __LINE__);
}

Message::~Message() = default;

}  // namespace Vorn
