/*
 * Implements the exception that reports a dereferenced null interface pointer, and a function that
 * throws it.
 */
#include "VornMessaging/SafeListener.h"

namespace Vorn {

NullInterfaceException::~NullInterfaceException() = default;

const char* NullInterfaceException::what() const noexcept
{
    // A string literal, so the pointer stays valid after the exception is destroyed.
    return "A NULL interface pointer has been dereferenced.";
}

namespace detail {

void ThrowNullInterfaceException()
{
    throw NullInterfaceException();
}

}  // namespace detail

}  // namespace Vorn
