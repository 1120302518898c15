// VornMessaging/StationId.h: station identifiers from string literals.
//
//   StationId("myapp.volume")    an identifier made from a literal.
//   "myapp.volume"_station       the same, as a literal (inline namespace
//                                Vorn::StationLiterals).
//
// Both wrap the literal's own text (ImmutableString::CreateStatic) without
// copying it, and equal text gives the same identifier as CreateDynamic does.
// Precondition (unchecked): the text is a string literal, or other text that
// outlives every identifier made from it. A module that is unloaded takes its
// literals with it: identifiers that outlive the module are made with
// ImmutableString::CreateDynamic.
//
// Threads: any thread.
#pragma once

#include <cstddef>

#include "hesk/utility/ImmutableString.h"

namespace Vorn {

// Takes an array, not a pointer, so that text built at run time (a
// std::string's c_str()) is not wrapped by mistake.
template <std::size_t N>
hesk::utility::ImmutableString StationId(const char (&inLiteral)[N])
{
    return hesk::utility::ImmutableString::CreateStatic(inLiteral);
}

inline namespace StationLiterals {

inline hesk::utility::ImmutableString operator""_station(const char* inLiteral, std::size_t)
{
    return hesk::utility::ImmutableString::CreateStatic(inLiteral);
}

}  // namespace StationLiterals
}  // namespace Vorn
