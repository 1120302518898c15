#include "VornFoundation/Exception.h"

namespace Vorn {

Exception::Exception() noexcept = default;
Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    return "Vorn::Exception";
}

}  // namespace Vorn
