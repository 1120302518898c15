#include "VornMessaging/MessageCast.h"

#include <cxxabi.h>

namespace Vorn {
namespace detail {

bool IsOrDerivesFrom(const std::type_info& inType, const std::type_info& inClass) noexcept
{
    if (&inType == &inClass) {
        return true;
    }
    // The class hierarchy as the Itanium ABI records it: one base, or many.
    if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(&inType)) {
        return IsOrDerivesFrom(*single->__base_type, inClass);
    }
    if (const auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&inType)) {
        for (unsigned int i = 0; i < multiple->__base_count; ++i) {
            if (IsOrDerivesFrom(*multiple->__base_info[i].__base_type, inClass)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace detail
}  // namespace Vorn
