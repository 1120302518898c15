// VornFoundation/Exception.h: the base of the exceptions of Vorn libraries.
#pragma once

#include <exception>

#include "VornFoundation/Export.h"

namespace Vorn {

class VORN_FOUNDATION_API Exception : public std::exception {
public:
    Exception() noexcept;
    Exception(const Exception&) noexcept = default;
    Exception& operator=(const Exception&) noexcept = default;
    ~Exception() override;
    const char* what() const noexcept override;
};

}  // namespace Vorn
