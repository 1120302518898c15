// VornMessaging/StationId.h: station identifiers, and identifiers from
// string literals.
//
//   StationIdentifier            the type of a station identifier.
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

// What every function of the library that names a station takes
// (StationUtils, StationRegistry, Subscribe) and what a program keeps:
//   const Vorn::StationIdentifier kVolume = Vorn::StationId("myapp.volume");
// Two identifiers of equal text name the same station; copying one takes no
// lock. Text made at run time gives one with StationIdentifier::CreateDynamic.
using StationIdentifier = hesk::utility::ImmutableString;

// Takes an array, not a pointer, so that text built at run time (a
// std::string's c_str()) is not wrapped by mistake.
template <std::size_t N>
StationIdentifier StationId(const char (&inLiteral)[N])
{
    return StationIdentifier::CreateStatic(inLiteral);
}

inline namespace StationLiterals {

inline StationIdentifier operator""_station(const char* inLiteral, std::size_t)
{
    return StationIdentifier::CreateStatic(inLiteral);
}

}  // namespace StationLiterals
}  // namespace Vorn
